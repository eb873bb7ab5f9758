#include "notes/maintenance_scan.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "core/json_reader.h"
#include "core/json_text.h"
#include "core/read_note_file.h"
#include "core/text_trim.h"
#include "index/migrations.h"
#include "index/sqlite_connection.h"
#include "index/title_keys.h"
#include "notes/ai_run_notes.h"
#include "notes/note_writer.h"
#include "notes/page_folder_migration.h"
#include "parser/blocks.h"
#include "parser/frontmatter.h"
#include "sync/path_text.h"

namespace halvo {

namespace {

struct ScanPage {
    std::string id;
    std::string title;
    std::string updated_at;
    std::optional<std::string> type;
};

using Members = nlohmann::ordered_json::object_t;

// A finding's objects are built member by member into room made beforehand: the braced form makes a
// temporary array of each member and searches the keys before each insert, which with tens of
// thousands of findings cost more than the query that found them. Keys passed here differ.
template <typename Fill>
nlohmann::ordered_json object_of(size_t size, Fill&& fill) {
    nlohmann::ordered_json out(nlohmann::ordered_json::value_t::object);
    Members& members = out.get_ref<Members&>();
    members.reserve(size);
    fill(members);
    return out;
}

std::string plural(size_t count, std::string_view noun) {
    return fmt::format("{} {}{}", count, noun, count == 1 ? "" : "s");
}

// The sentences joined by ". " with a final ".".
std::string summary(const std::vector<std::string>& sentences) {
    std::string out;
    for (const auto& s : sentences) out += (out.empty() ? "" : ". ") + s;
    return out + ".";
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(separator) : "") + parts[i];
    return out;
}

bool is_source(const PageTypeMap& types, const std::string& page_id) {
    auto found = types.find(page_id);
    return found != types.end() && found->second && *found->second == "source";
}

// Only the columns the scan reads; the order (and so the order of findings that tie later) is the
// page list's.
Result<std::vector<ScanPage>> page_list(sqlite3& db) {
    auto statement = TRY(prepare_statement(
        db, "SELECT b.id,b.content,b.updated_at,p.value FROM blocks b "
            "LEFT JOIN properties p ON b.id=p.block_id AND p.key='type' WHERE b.is_page=1 ORDER BY b.updated_at DESC"));
    std::vector<ScanPage> out;
    while (TRY(statement.step()))
        out.push_back({TRY(statement.text(0)), TRY(statement.text(1)), TRY(statement.text(2)),
                       TRY(statement.optional_text(3))});
    return out;
}

// A wiki link or block reference that resolved to nothing, with the title and time of its page.
struct UnresolvedLink {
    const ScanPage* page;
    int64_t row;  // the link's rowid
    std::string block_id;
    std::string target;
    size_t page_rank = 0;  // equal for pages of the same time and title
};

// Unresolved links whose target no page title matches once both are normalised, ordered by their
// page's updated_at (newest first), the page title, then the target; ties stay in link-row order.
// Page titles are matched and pages looked up in memory: asking SQLite per link (a correlated
// subquery and a join on the page row, then its sort) took most of a scan of a vault with tens of
// thousands of such links. A link whose block names a page missing from `pages` (not a page row)
// reads that row, as a join would.
Result<std::vector<MaintenanceIssue>> broken_links(sqlite3& db, const std::vector<ScanPage>& pages) {
    std::unordered_set<std::string> titles;
    std::unordered_map<std::string_view, const ScanPage*> by_id;
    titles.reserve(pages.size());
    by_id.reserve(pages.size());
    for (const auto& page : pages) {
        titles.insert(normalized_title(page.title));
        by_id.emplace(page.id, &page);
    }
    // Rows of another kind of block that stands as a page, read once each.
    std::deque<ScanPage> other_pages;
    std::optional<Statement> other_page;

    std::vector<UnresolvedLink> links;
    // Through the index of such links when there is one: it holds no tag and needs no link row.
    // Its order is not the rows', so the row order is kept for the sort below.
    auto query = [](std::string_view index) {
        return fmt::format("SELECT l.rowid, b.page_id, l.source_block_id, l.target_title FROM links l {} JOIN blocks b "
                           "ON l.source_block_id=b.id "
                           "WHERE l.target_block_id IS NULL AND l.link_type IN ('wiki-link','block-ref')",
                           index);
    };
    auto indexed = prepare_statement(db, query(fmt::format("INDEXED BY {}", k_unresolved_wiki_links_index)));
    auto statement = indexed.ok() ? std::move(indexed.value()) : TRY(prepare_statement(db, query("")));
    // Read through views: the links of a large vault are read by the ten thousand, and only a
    // broken one is kept.
    while (TRY(statement.step())) {
        const std::string_view target = TRY(statement.text_view(3));
        if (titles.count(link_target_key(target))) continue;
        const std::string_view page_id = TRY(statement.text_view(1));
        auto found = by_id.find(page_id);
        const ScanPage* page = found == by_id.end() ? nullptr : found->second;
        if (!page) {
            if (!other_page) other_page = TRY(prepare_statement(db, "SELECT content, updated_at FROM blocks WHERE id=?1"));
            other_page->reset();
            TRY(other_page->bind(1, std::string(page_id)));
            const bool exists = TRY(other_page->step());
            if (!exists) continue;
            other_pages.push_back({std::string(page_id), TRY(other_page->text(0)), TRY(other_page->text(1)), {}});
            page = &other_pages.back();
            by_id.emplace(page->id, page);
        }
        links.push_back({page, TRY(statement.integer(0)), TRY(statement.text(2)), std::string(target)});
    }
    // Pages are put in order once, and links by their page's place in it.
    std::vector<const ScanPage*> page_order;
    page_order.reserve(by_id.size());
    for (const auto& [id, page] : by_id) page_order.push_back(page);
    std::sort(page_order.begin(), page_order.end(), [](const ScanPage* a, const ScanPage* b) {
        if (a->updated_at != b->updated_at) return a->updated_at > b->updated_at;
        return a->title < b->title;
    });
    std::unordered_map<const ScanPage*, size_t> rank;
    rank.reserve(page_order.size());
    for (size_t i = 0; i < page_order.size(); ++i)
        rank[page_order[i]] = i > 0 && page_order[i - 1]->updated_at == page_order[i]->updated_at &&
                                      page_order[i - 1]->title == page_order[i]->title
                                  ? rank[page_order[i - 1]]
                                  : i;
    for (auto& link : links) link.page_rank = rank[link.page];
    std::sort(links.begin(), links.end(), [](const UnresolvedLink& a, const UnresolvedLink& b) {
        if (a.page_rank != b.page_rank) return a.page_rank < b.page_rank;
        if (a.target != b.target) return a.target < b.target;
        return a.row < b.row;
    });

    std::vector<MaintenanceIssue> out;
    out.reserve(links.size());
    for (auto& link : links) {
        const ScanPage& page = *link.page;
        auto payload = object_of(3, [&](Members& members) {
            members.emplace_back("kind", "create_missing_note");
            members.emplace_back("sourcePageId", page.id);
            // The note to create is the one the link names, not its heading.
            members.emplace_back("title", std::string(trim_white_space(linked_title(link.target))));
        });
        out.push_back({"broken:" + link.block_id, "broken_wikilink", "medium", page.id, "Broken link in " + page.title,
                       fmt::format("The note links to [[{}]], but no matching note exists.", link.target),
                       "Create missing note", std::move(payload)});
    }
    return out;
}

// What the scan asks about the links of a page. The checks only ask whether some link qualifies,
// so an answer may stop at the first row that settles it.
class LinkLookup {
  public:
    virtual ~LinkLookup() = default;
    // Whether some backlink of the page (query_backlinks by its title) comes from a page `counts`.
    virtual Result<bool> any_backlink_source(const ScanPage& page,
                                             const std::function<bool(const std::string&)>& counts) = 0;
    // Whether some outgoing link of the page (query_outgoing_links) has a target page `counts`.
    virtual Result<bool> any_outgoing_target(const ScanPage& page,
                                             const std::function<bool(const std::string&)>& counts) = 0;
    // Every outgoing link of the page.
    Result<std::vector<OutgoingLink>> outgoing(const ScanPage& page) { return query_outgoing_links(m_db, page.id); }
    // Whether some backlink of the page comes from another page.
    virtual Result<bool> any_backlink_from_other_page(const ScanPage& page) {
        return any_backlink_source(page, [&](const std::string& source) { return source != page.id; });
    }

  protected:
    explicit LinkLookup(sqlite3& db) : m_db(db) {}
    sqlite3& m_db;
};

// Every row of both queries, as their own callers read them.
class PerPageLookup final : public LinkLookup {
  public:
    explicit PerPageLookup(sqlite3& db) : LinkLookup(db) {}
    Result<bool> any_backlink_source(const ScanPage& page,
                                     const std::function<bool(const std::string&)>& counts) override {
        const auto rows = TRY(query_backlinks(m_db, page.title));
        return std::any_of(rows.begin(), rows.end(), [&](const Backlink& row) { return counts(row.source_page_id); });
    }
    Result<bool> any_outgoing_target(const ScanPage& page,
                                     const std::function<bool(const std::string&)>& counts) override {
        const auto rows = TRY(outgoing(page));
        return std::any_of(rows.begin(), rows.end(), [&](const OutgoingLink& row) { return counts(row.target_page_id); });
    }
};

// The same rows through the same indexes, but only the column that decides, and no further than
// the first row that settles the answer. Neither the vault's links nor its tags are read in full:
// most pages are settled by their first backlink, and a tag is read only when it names a page.
// Reading every link of the vault instead (and every tag, for the unresolved half) took seconds
// where a sync of the unchanged vault takes a fraction of one.
class FirstMatchLookup final : public LinkLookup {
  public:
    static Result<std::unique_ptr<FirstMatchLookup>> prepare(sqlite3& db) {
        // Links to the page's own row: a part of the resolved rows found without the title lookup.
        auto direct = TRY(prepare_statement(
            db, "SELECT pb.id FROM links l JOIN blocks b ON l.source_block_id=b.id JOIN blocks pb ON b.page_id=pb.id "
                "WHERE l.target_block_id=?1"));
        // ?1 is the page's title key.
        auto resolved = TRY(prepare_statement(
            db, "SELECT pb.id FROM blocks target JOIN links l ON l.target_block_id=target.id "
                "JOIN blocks b ON l.source_block_id=b.id JOIN blocks pb ON b.page_id=pb.id "
                "WHERE target.is_page=1 AND target.title_key=?1"));
        auto unresolved = TRY(prepare_statement(
            db, "SELECT pb.id FROM links l JOIN blocks b ON l.source_block_id=b.id "
                "JOIN blocks pb ON b.page_id=pb.id WHERE l.target_block_id IS NULL AND l.target_key=?1"));
        // Links that name no page are left out: their empty target never counts.
        auto outgoing = TRY(prepare_statement(
            db, "SELECT l.target_block_id FROM blocks b CROSS JOIN links l ON l.source_block_id=b.id "
                "WHERE b.page_id=?1 AND l.link_type IN ('wiki-link','block-ref') AND l.target_block_id IS NOT NULL"));
        return std::unique_ptr<FirstMatchLookup>(
            new FirstMatchLookup(db, std::move(direct), std::move(resolved), std::move(unresolved), std::move(outgoing)));
    }

    Result<bool> any_backlink_source(const ScanPage& page,
                                     const std::function<bool(const std::string&)>& counts) override {
        // Most pages that are linked at all are linked by their own row, which settles the answer.
        if (TRY(any_row(m_direct, page.id, counts))) return true;
        const std::string key = normalized_title(page.title);
        if (TRY(any_row(m_resolved, key, counts))) return true;
        return any_row(m_unresolved, key, counts);
    }
    Result<bool> any_outgoing_target(const ScanPage& page,
                                     const std::function<bool(const std::string&)>& counts) override {
        return any_row(m_outgoing, page.id, counts);
    }
    Result<bool> any_backlink_from_other_page(const ScanPage& page) override {
        // Asked of nearly every page: the direct links are read for all pages in one statement,
        // which costs a third less than a lookup per page.
        if (!m_linked_directly) m_linked_directly = TRY(pages_linked_directly_by_other_pages());
        if (m_linked_directly->count(page.id)) return true;
        auto other = [&](const std::string& source) { return source != page.id; };
        const std::string key = normalized_title(page.title);
        if (TRY(any_row(m_resolved, key, other))) return true;
        return any_row(m_unresolved, key, other);
    }

  private:
    FirstMatchLookup(sqlite3& db, Statement direct, Statement resolved, Statement unresolved, Statement outgoing)
        : LinkLookup(db), m_direct(std::move(direct)), m_resolved(std::move(resolved)),
          m_unresolved(std::move(unresolved)), m_outgoing(std::move(outgoing)) {}

    // Steps `statement` with ?1 = `value` until its first column `counts`; rewound either way.
    static Result<bool> any_row(Statement& statement, const std::string& value,
                                const std::function<bool(const std::string&)>& counts) {
        statement.reset();
        TRY(statement.bind(1, value));
        bool found = false;
        while (!found && TRY(statement.step())) found = counts(TRY(statement.text(0)));
        statement.reset();
        return found;
    }

    // The pages with a link to their own row from another page: the direct query's answer for
    // every page at once.
    Result<std::unordered_set<std::string>> pages_linked_directly_by_other_pages() {
        auto statement = TRY(prepare_statement(
            m_db, "SELECT p.id FROM blocks p WHERE p.is_page=1 AND EXISTS (SELECT 1 FROM links l "
                  "JOIN blocks b ON l.source_block_id=b.id JOIN blocks pb ON b.page_id=pb.id "
                  "WHERE l.target_block_id=p.id AND pb.id<>p.id)"));
        std::unordered_set<std::string> out;
        while (TRY(statement.step())) out.insert(TRY(statement.text(0)));
        return out;
    }

    Statement m_direct;
    std::optional<std::unordered_set<std::string>> m_linked_directly;
    Statement m_resolved;
    Statement m_unresolved;
    Statement m_outgoing;
};

Result<std::vector<ScanPage>> synthesis_notes(sqlite3& db) {
    auto statement = TRY(prepare_statement(
        db,
        "SELECT b.id,b.page_id,b.parent_id,b.content,b.content_hash,b.block_type,b.depth,b.position,b.is_page,"
        "b.created_at,b.updated_at FROM blocks b JOIN properties p ON b.id=p.block_id WHERE p.key=?1 AND p.value=?2 "
        "AND b.is_page=1"));
    TRY(statement.bind(1, std::string("halvo_role")));
    TRY(statement.bind(2, std::string("synthesis")));
    std::vector<ScanPage> out;
    while (TRY(statement.step())) out.push_back({TRY(statement.text(0)), TRY(statement.text(3)), TRY(statement.text(10)), {}});
    return out;
}

Result<bool> file_has_sources_section(sqlite3& db, const std::string& page_id) {
    auto record = TRY(file_record_by_page_id(db, page_id));
    if (!record) return false;
    const std::string text = TRY(read_note_text(path_of_stored_text(record->file_path)));
    // The managed layout keeps an id comment after the heading on disk.
    return has_sources_section(ID_COMMENT_RE().replace_all(parse_frontmatter(text).body, ""));
}

Result<void> scan_index(sqlite3& db, LinkQueries queries, std::vector<MaintenanceIssue>& issues) {
    const auto pages = TRY(page_list(db));
    PageTypeMap types;
    std::unordered_map<std::string, size_t> first_row;
    for (size_t i = 0; i < pages.size(); ++i) {
        types[pages[i].id] = pages[i].type;
        first_row.emplace(pages[i].id, i);
    }
    // The broken links are most findings of a large vault: taken over whole, not moved one by one.
    auto broken = TRY(broken_links(db, pages));
    if (issues.empty())
        issues = std::move(broken);
    else
        issues.insert(issues.end(), std::make_move_iterator(broken.begin()), std::make_move_iterator(broken.end()));

    std::unique_ptr<LinkLookup> links;
    if (queries == LinkQueries::FirstMatch)
        links = TRY(FirstMatchLookup::prepare(db));
    else
        links = std::make_unique<PerPageLookup>(db);

    for (const auto& page : pages) {
        if (!page.type || *page.type != "source") continue;
        const bool cited = TRY(links->any_backlink_source(
            page, [&](const std::string& source) { return source != page.id && !is_source(types, source); }));
        if (cited) continue;
        nlohmann::ordered_json payload{{"defaultPageType", "concept"},
                                       {"defaultTitle", page.title},
                                       {"kind", "create_synthesis_note"},
                                       {"sourcePageIds", nlohmann::ordered_json::array({page.id})},
                                       {"sourceTitle", page.title}};
        issues.push_back({"unlinked-source:" + page.id, "unlinked_source", "low", page.id, "Unlinked source: " + page.title,
                          "This source note is not linked from any non-source note yet.", "Create synthesis note",
                          std::move(payload)});
    }

    for (const auto& note : TRY(synthesis_notes(db))) {
        const auto sources = linked_source_page_ids(TRY(links->outgoing(note)), types);
        std::optional<nlohmann::ordered_json> refresh;
        if (!sources.empty()) {
            auto type = types.find(note.id);
            nlohmann::ordered_json page_type = type != types.end() && type->second ? nlohmann::ordered_json(*type->second)
                                                                                   : nlohmann::ordered_json(nullptr);
            refresh = nlohmann::ordered_json{{"kind", "refresh_synthesis"},
                                             {"pageId", note.id},
                                             {"pageType", std::move(page_type)},
                                             {"sourcePageIds", std::vector<std::string>(sources.begin(), sources.end())},
                                             {"title", note.title}};
        }
        const auto refresh_label = refresh ? std::optional<std::string>("Refresh synthesis") : std::nullopt;
        if (!TRY(file_has_sources_section(db, note.id)))
            issues.push_back({"missing-sources:" + note.id, "missing_sources_section", "medium", note.id,
                              "Missing sources section: " + note.title,
                              "This synthesis note is missing a readable `## Sources` section.", refresh_label, refresh});
        std::vector<std::string> newer;
        for (const auto& id : sources) {
            auto row = first_row.find(id);
            if (row != first_row.end() && pages[row->second].updated_at > note.updated_at)
                newer.push_back(pages[row->second].title);
        }
        if (!newer.empty())
            issues.push_back({"stale-synthesis:" + note.id, "stale_synthesis", "medium", note.id,
                              "Stale synthesis: " + note.title,
                              fmt::format("Newer source notes exist: {}.", join(newer, ", ")), refresh_label, refresh});
    }

    for (const auto& page : pages) {
        if (page.type && (*page.type == "tasks" || *page.type == "daily-note" || *page.type == "log" ||
                          *page.type == "source"))
            continue;
        if (TRY(links->any_backlink_from_other_page(page))) continue;
        if (TRY(links->any_outgoing_target(
                page, [&](const std::string& target) { return !target.empty() && target != page.id; })))
            continue;
        issues.push_back({"orphan:" + page.id, "orphan_note", "low", page.id, "Orphan note: " + page.title,
                          "This note has no inbound or outbound wiki-links.", "Open note",
                          nlohmann::ordered_json{{"kind", "open_note"}, {"pageId", page.id}}});
    }
    return {};
}

void daily_note_issues(const DailyNoteMigrationPlan& plan, std::vector<MaintenanceIssue>& issues) {
    if (plan.eligibleCount == 0 && plan.conflictCount == 0) return;
    const size_t e = plan.eligibleCount;
    const size_t d = count_duplicate_date_conflicts(plan.conflicts);
    const size_t b = count_blocking_conflicts(plan.conflicts);
    std::vector<std::string> sentences;
    if (e > 0) sentences.push_back(plural(e, "daily note") + " can be migrated into daily/YYYY/MM/");
    if (d > 0) sentences.push_back(plural(d, "duplicate date group") + " will be backed up to .trash/daily-note-conflicts/");
    if (b > 0) sentences.push_back(plural(b, "blocking conflict") + " still need manual cleanup");
    const bool flag = d > 0 || e > 0;
    issues.push_back({"daily-note-migration", "daily_note_migration", b > 0 ? "medium" : "low", std::nullopt,
                      "Daily note folder migration", summary(sentences), daily_note_migration_action_label(flag, d),
                      daily_note_migration_action_payload(flag)});
    for (const auto& conflict : plan.conflicts) {
        const bool duplicate = conflict.kind == "duplicate_date";
        issues.push_back({"daily-note-conflict:" + conflict.date, conflict.kind, duplicate ? "medium" : "high",
                          std::nullopt, "Daily note conflict for " + conflict.date,
                          fmt::format("{}. Paths: {}", conflict.reason, join(conflict.paths, ", ")),
                          duplicate ? std::optional<std::string>("Back up duplicates") : std::nullopt,
                          daily_note_migration_action_payload(duplicate)});
    }
}

void page_folder_issues(const PageFolderMigrationPlan& plan, std::vector<MaintenanceIssue>& issues) {
    if (plan.eligibleCount == 0 && plan.conflictCount == 0) return;
    const size_t e = plan.eligibleCount;
    const size_t c = plan.conflictCount;
    std::vector<std::string> sentences;
    if (e > 0) sentences.push_back(plural(e, "note") + " can move into notes/ and type folders; the Tasks note stays at the root");
    if (c > 0) sentences.push_back(plural(c, "path conflict") + " still need manual cleanup");
    issues.push_back({"page-folder-migration", "page_folder_migration", c > 0 ? "medium" : "low", std::nullopt,
                      "Notes folder migration", summary(sentences), page_folder_migration_action_label(e > 0),
                      page_folder_migration_action_payload(e > 0)});
    for (const auto& conflict : plan.conflicts)
        issues.push_back({"page-folder-conflict:" + conflict.path, "page_folder_conflict", "high", std::nullopt,
                          "Notes path conflict for " + conflict.path,
                          fmt::format("{}. Target: {}", conflict.reason, conflict.targetPath), std::nullopt,
                          std::nullopt});
}

// Each file the migration plans left out, named once (both plans walk the vault), so the scan
// still answers with all else and tells what it could not read, as a synchronisation does.
void skipped_note_issues(const DailyNoteMigrationPlan& daily, const PageFolderMigrationPlan& folders,
                         std::vector<MaintenanceIssue>& issues) {
    std::set<std::string> named;
    for (const auto* skipped : {&daily.skipped, &folders.skipped})
        for (const SkippedNote& note : *skipped)
            if (named.insert(note.relative).second)
                issues.push_back({"unreadable-note:" + note.relative, "unreadable_note", "medium", std::nullopt,
                                  "Unreadable note: " + note.relative, note.error.to_string(), std::nullopt,
                                  std::nullopt});
}

}  // namespace

std::string maintenance_issues_json(const std::vector<MaintenanceIssue>& issues) {
    auto optional_member = [](std::string& out, std::string_view key, const auto& value) {
        out += key;
        if (!value)
            out += "null";
        else if constexpr (std::is_same_v<std::decay_t<decltype(*value)>, std::string>)
            append_json_string(out, *value);
        else
            append_json_compact(out, *value);
    };
    // Room for the texts, the keys and a payload, so the answer of a large vault is not copied as
    // it grows; room not written to costs no memory.
    size_t room = 2;
    for (const auto& issue : issues)
        room += 320 + issue.id.size() + issue.kind.size() + issue.severity.size() +
                (issue.pageId ? issue.pageId->size() : 0) + issue.title.size() + issue.detail.size();
    std::string out = "[";
    out.reserve(room);
    for (const auto& issue : issues) {
        if (out.size() > 1) out += ',';
        out += "{\"id\":";
        append_json_string(out, issue.id);
        out += ",\"kind\":";
        append_json_string(out, issue.kind);
        out += ",\"severity\":";
        append_json_string(out, issue.severity);
        optional_member(out, ",\"pageId\":", issue.pageId);
        out += ",\"title\":";
        append_json_string(out, issue.title);
        out += ",\"detail\":";
        append_json_string(out, issue.detail);
        optional_member(out, ",\"actionLabel\":", issue.actionLabel);
        optional_member(out, ",\"actionPayload\":", issue.actionPayload);
        out += '}';
    }
    out += ']';
    return out;
}

std::set<std::string> linked_source_page_ids(const std::vector<OutgoingLink>& links, const PageTypeMap& types) {
    std::set<std::string> out;
    for (const auto& link : links)
        if (!link.target_page_id.empty() && (link.link_type == "wiki-link" || link.link_type == "block-ref") &&
            is_source(types, link.target_page_id))
            out.insert(link.target_page_id);
    return out;
}

size_t count_duplicate_date_conflicts(const std::vector<DailyNoteMigrationConflict>& conflicts) {
    return std::count_if(conflicts.begin(), conflicts.end(), [](const auto& c) { return c.kind == "duplicate_date"; });
}

size_t count_blocking_conflicts(const std::vector<DailyNoteMigrationConflict>& conflicts) {
    return conflicts.size() - count_duplicate_date_conflicts(conflicts);
}

std::optional<std::string> daily_note_migration_action_label(bool flag, size_t duplicates) {
    if (!flag) return std::nullopt;
    return duplicates > 0 ? "Run backup + migration" : "Run migration";
}

std::optional<std::string> page_folder_migration_action_label(bool flag) {
    return flag ? std::optional<std::string>("Run migration") : std::nullopt;
}

void sort_maintenance_issues(std::vector<MaintenanceIssue>& issues) {
    // Positions are sorted, then each finding moved once: a finding is eight strings and a JSON
    // object, and the merge sort moved each of tens of thousands of them many times over.
    // The keys sit side by side, so the comparisons do not reach into each finding.
    struct Key {
        std::string_view kind;
        std::string_view title;
        size_t at;
    };
    std::vector<Key> order;
    order.reserve(issues.size());
    for (size_t i = 0; i < issues.size(); ++i) order.push_back({issues[i].kind, issues[i].title, i});
    std::stable_sort(order.begin(), order.end(), [](const Key& a, const Key& b) {
        if (a.kind != b.kind) return a.kind < b.kind;
        return a.title < b.title;
    });
    std::vector<MaintenanceIssue> sorted;
    sorted.reserve(issues.size());
    for (const Key& key : order) sorted.push_back(std::move(issues[key.at]));
    issues = std::move(sorted);
}

Result<std::vector<MaintenanceIssue>> scan_vault_maintenance(AppState& state, LinkQueries queries) {
    // The plans read files, not the index: keep that work outside the database lock.
    const DailyNoteMigrationPlan daily = TRY(plan_daily_note_migration(state));
    const PageFolderMigrationPlan folders = TRY(plan_vault_page_folder_migration(state));
    std::vector<MaintenanceIssue> issues;
    TRY(state.with_db([&](sqlite3& db) -> Result<void> { return scan_index(db, queries, issues); }));
    daily_note_issues(daily, issues);
    page_folder_issues(folders, issues);
    skipped_note_issues(daily, folders, issues);
    sort_maintenance_issues(issues);
    return issues;
}

}  // namespace halvo
