/*
 * Writes notes as Markdown files, keeps the index in step with them and reads pages back. A write
 * runs under the database lock: the note is placed in the vault, its file is created or replaced,
 * and the file is indexed again under the page id it should keep. Pages collected on the way are
 * embedded after the lock is released, and the page is then loaded afresh from file and index. The
 * helpers for front matter checks, vault paths and re-indexing are shared with note saving, so
 * both judge a change of title, type or tags by the same rules.
 */
#include "notes/note_writer.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "config/resolve_in_dir.h"
#include "core/json_reader.h"
#include "core/read_note_file.h"
#include "core/sha256.h"
#include "core/text_trim.h"
#include "index/embedding_jobs.h"
#include "notes/daily_note_dates.h"
#include "core/note_files.h"
#include "core/path_within.h"
#include "notes/note_path_resolver.h"
#include "notes/page_queries.h"
#include "notes/unicode_text.h"
#include "parser/blocks.h"
#include "parser/frontmatter.h"
#include "parser/note_lines.h"
#include "sync/page_rows.h"
#include "sync/path_text.h"
#include "sync/write_back_target.h"

namespace halvo {

namespace fs = std::filesystem;

nlohmann::ordered_json to_json(const NotePage& page) {
    nlohmann::ordered_json out;
    out["pageId"] = page.pageId;
    out["title"] = page.title;
    out["filePath"] = page.filePath;
    out["contentHash"] = page.contentHash;
    out["pageType"] = value_or_null(page.pageType);
    out["date"] = value_or_null(page.date);
    out["tags"] = page.tags;
    out["body"] = page.body;
    return out;
}

// A missing or blank type and missing or empty tags give no edit at all, so an update leaves those
// keys as the file has them. The editor's save differs here: its save_edits sends an edit without
// a value for them.
std::vector<FrontMatterEdit> front_matter_edits(std::string_view title, const std::optional<std::string>& page_type,
                                                const std::optional<std::vector<std::string>>& tags,
                                                const nlohmann::json& extra) {
    std::vector<FrontMatterEdit> edits;
    edits.push_back({"title", nlohmann::json(std::string(title))});
    if (page_type) {
        std::string_view trimmed = trim_white_space(*page_type);
        if (!trimmed.empty()) edits.push_back({"type", nlohmann::json(std::string(trimmed))});
    }
    if (tags && !tags->empty()) edits.push_back({"tags", nlohmann::json(*tags)});
    // Extra keys come after title, type and tags. Anything but a JSON object, null included, adds
    // nothing.
    if (extra.is_object())
        for (const auto& [key, value] : extra.items()) edits.push_back({key, value});
    return edits;
}

void build_front_matter(nlohmann::json& map, std::string_view title, const std::optional<std::string>& page_type,
                        const std::optional<std::vector<std::string>>& tags, const nlohmann::json& extra) {
    map = apply_front_matter_edits(std::move(map), front_matter_edits(title, page_type, tags, extra));
}

bool file_changed_on_disk(const std::optional<std::string>& expected_hash, std::string_view current_text) {
    // Without an expected hash there is nothing to compare, so the write goes ahead whatever the
    // file holds by now.
    if (!expected_hash) return false;
    return sha256_hex(current_text) != *expected_hash;
}

// The answer becomes the resolver's preferred file name. A note titled "Plan" in "old plan.md"
// keeps that name while its title stays "Plan"; with a new title the answer is empty and the
// resolver names the file after the title.
std::optional<std::string> kept_file_name(bool same_title, const fs::path& current_path) {
    if (!same_title) return std::nullopt;
    // The name's own bytes, text or not: a note keeps the name it has.
    return current_path.filename().native();
}

// Both loading a page and checking an update go through here, so an edit is compared with exactly
// what the page showed. A type that is not a string, such as 3, counts as no type.
ShownFrontMatter shown_front_matter(const FrontMatter& fm, std::string_view indexed_title) {
    ShownFrontMatter shown;
    shown.title = fm.title ? *fm.title : std::string(indexed_title);
    if (auto type = fm.map.find("type"); type != fm.map.end() && type->is_string()) shown.page_type = type->get<std::string>();
    auto tags = fm.map.find("tags");
    shown.tags = frontmatter_tags(tags == fm.map.end() ? nullptr : &*tags);
    return shown;
}

namespace {

// Whether an edit of a key the page shows would show something else.
bool changes_what_is_shown(const FrontMatterEdit& edit, const ShownFrontMatter& shown) {
    // An edit without a value is treated like a JSON null in the comparisons below.
    const nlohmann::json none;
    const nlohmann::json& value = edit.value ? *edit.value : none;
    if (edit.key == "title") return !value.is_string() || value.get<std::string>() != shown.title;
    if (edit.key == "type") {
        // Taking the type away changes something only if the page shows one.
        if (value.is_null()) return shown.page_type.has_value();
        return !value.is_string() || value.get<std::string>() != shown.page_type;
    }
    // Both sides have passed through frontmatter_tags, so the lists are compared and not the way
    // the tags are written in the file.
    if (edit.key == "tags") return frontmatter_tags(value.is_null() ? nullptr : &value) != shown.tags;
    return false;
}

}  // namespace

// Runs before anything is written. The answer is the file name to keep, or empty when the title
// changed and the file is to be named after it.
Result<std::optional<std::string>> check_note_update(sqlite3& db, const fs::path& vault, std::string_view page_id,
                                                     const fs::path& current, std::string_view text,
                                                     const FrontMatter& old, const std::vector<FrontMatterEdit>& edits,
                                                     std::string_view title) {
    std::string indexed_title;
    // The index is asked only when the front matter has no title, since that is the only case in
    // which the page shows the indexed one.
    if (!old.title)
        if (auto page = TRY(query_page_block(db, page_id))) indexed_title = std::move(page->content);
    const ShownFrontMatter shown = shown_front_matter(old, indexed_title);
    const bool changes_shown = std::any_of(edits.begin(), edits.end(),
                                           [&](const FrontMatterEdit& edit) { return changes_what_is_shown(edit, shown); });
    // Front matter that cannot take the edits is an error only if an edit would change what the
    // page shows. With the same title, type and tags the write goes on, so the body of such a note
    // can still be edited.
    if (changes_shown)
        if (auto why = front_matter_edits_left_out(text, edits))
            return Error(fmt::format("front matter of {} {}; tags, type and title cannot be changed",
                                     vault_relative_text(vault, current), *why));
    // An empty shown title is never a note's title: it came from nowhere.
    return kept_file_name(!shown.title.empty() && shown.title == title, current);
}

Result<fs::path> vault_folder(AppState& state, HalvoConfig* config_out) {
    HalvoConfig config = TRY(state.copy_config());
    fs::path vault = resolve_in_dir(config.notesDir, state.app_data_dir);
    // Moved out only after the folder was worked out from it, so the caller gets the very
    // configuration that `vault` belongs to.
    if (config_out) *config_out = std::move(config);
    return vault;
}

// Passes a note that lies below the vault either by its spelling or after links are followed. The
// first test lets through a note in a linked folder of the vault even if the link leads outside.
// The second covers a vault that is itself a link: with "/link" leading to "/data/v", the note
// "/data/v/a.md" belongs to it.
Result<void> require_note_in_vault(const fs::path& vault, const fs::path& path) {
    // Normalising keeps a trailing separator, which leaves an empty last component. This takes it
    // off, so "/home/vault/" is compared as "/home/vault", while "/" stays as it is.
    const auto folder = [](fs::path p) {
        p = p.lexically_normal();
        return p.has_filename() || !p.has_parent_path() ? p : p.parent_path();
    };
    if (path_within(path.lexically_normal(), folder(vault))) return {};
    std::error_code ec;
    // weakly_canonical also accepts a path whose last parts do not exist, so a note whose file is
    // gone can still be judged. If either path cannot be resolved, the note is refused.
    const fs::path real_vault = fs::weakly_canonical(vault, ec);
    if (!ec) {
        const fs::path real_path = fs::weakly_canonical(path, ec);
        if (!ec && path_within(real_path, folder(real_vault))) return {};
    }
    return Error(fmt::format("note file is not in the current vault: {}", path_text_lossy(path)));
}

// Compares whole components, so "/v" is no prefix of "/vault/a.md". With the vault "/v/",
// "/v/daily/a.md" gives "daily/a.md"; a path outside the vault comes back in full, and the vault
// itself gives an empty text. Nothing is normalised or looked up on disk.
std::string vault_relative_text(const fs::path& vault, const fs::path& path) {
    auto v = vault.begin();
    auto p = path.begin();
    for (; v != vault.end(); ++v) {
        if (v->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *v) return path_text_lossy(path);
        ++p;
    }
    std::string out;
    for (; p != path.end(); ++p) {
        if (p->empty()) continue;
        if (!out.empty()) out += '/';
        out += path_text_lossy(*p);
    }
    return out;
}

Result<void> create_parent_folders(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return Error(ec.message());
    return {};
}

Result<void> reindex_written_file(const VaultSyncContext& context, sqlite3& db, const fs::path& path,
                                  const std::optional<std::string>& page_id, std::vector<PageToEmbed>& to_embed) {
    const std::string path_text = path_text_lossy(path);
    auto record = TRY(file_row_by_path(db, path_text));
    // A page already indexed at this path keeps its own id, and `page_id` counts only when the
    // path has no row. That is the case after a move, where it carries the page's id over to the
    // new path.
    std::optional<std::string> keep = record ? std::optional(record->page_id) : page_id;
    // Only this page's links and the links to its old and new titles can change; every write and
    // synchronisation ends like this, so nothing else resolvable is dangling.
    std::vector<std::string> titles;
    // Collected before sync_file changes the rows, since links to the old title could not be found
    // by it afterwards.
    if (keep) titles = TRY(titles_linking_to_page(db, *keep));
    SyncResult result;
    TRY(sync_file(context, db, path, result, record.has_value() || page_id.has_value(), keep, to_embed));
    // Read again because the synchronisation may have given the page another id than the one asked
    // for.
    auto written = TRY(file_row_by_path(db, path_text));
    // A page that did not keep its id is rare enough for the full pass.
    if (!written || (keep && *keep != written->page_id)) return resolve_dangling_links(db);
    return resolve_links_around_page(db, written->page_id, titles);
}

// No id is passed on: a path with a row keeps that row's page, and for a new path there is no id
// to keep.
Result<void> reindex_file(const VaultSyncContext& context, sqlite3& db, const fs::path& path,
                          std::vector<PageToEmbed>& to_embed) {
    return reindex_written_file(context, db, path, std::nullopt, to_embed);
}

// Call it after with_db has returned, as the callers here do: it works on the whole state and not
// on a database already locked. A failure is at most printed, since the notes are on disk and
// indexed by then and the write itself has succeeded.
void embed_written_pages(AppState& state, const VaultSyncContext& context, const std::vector<PageToEmbed>& pages) {
    if (!context.embedding_client || pages.empty()) return;
    std::vector<std::string> ids;
    for (const auto& page : pages) ids.push_back(page.page_id);
    auto outcome = embed_pages(state, *context.embedding_client, ids);
    if (!outcome.ok()) return;  // the database closed meanwhile: the back-fill tries again later
    for (const auto& error : outcome.value().errors)
        std::fprintf(stderr, "[notes] embedding error for %s: %s\n", error.page_id.c_str(), error.error.c_str());
}

Result<void> sync_vault_after_moves(AppState& state, const fs::path& vault, const HalvoConfig& config) {
    const VaultSyncContext context = resolve_vault_sync_context(vault, config);
    std::vector<PageToEmbed> to_embed;
    TRY(state.with_db([&](sqlite3& db) -> Result<void> {
        TRY(sync_vault(context, db, to_embed));
        return {};
    }));
    embed_written_pages(state, context, to_embed);
    return {};
}

namespace {

Error not_found_for_page(std::string_view page_id) { return Error(fmt::format("file not found for page: {}", page_id)); }

// The new body in the file's own line ending: the old body's bytes stay, what is added takes it.
std::string new_body(std::string_view text, const FrontMatter& old, const NoteWrite& request) {
    // Only the text from the request is trimmed at both ends. When appending, the old body loses
    // just its trailing white space and its start stays as it is.
    const std::string given = in_line_ending_of(text, trim_white_space(request.body));
    if (!request.append) return given;
    std::string_view kept = old.body;
    while (!kept.empty() && (kept.back() == ' ' || kept.back() == '\t' || kept.back() == '\n' || kept.back() == '\r' ||
                             kept.back() == '\f' || kept.back() == '\v'))
        kept.remove_suffix(1);
    if (kept.empty()) return given;
    if (given.empty()) return std::string(kept);
    // Two line endings leave one blank line between old and new text. In a "\r\n" file, the body
    // "a\r\n" with "b" appended becomes "a\r\n\r\nb".
    const std::string_view eol = line_ending_of(text);
    return fmt::format("{}{}{}{}", kept, eol, eol, given);
}

// A value that is not a string counts as missing, so a type or date written as a number neither
// places the note nor dates it.
std::optional<std::string> text_entry(const nlohmann::json& map, const char* key) {
    auto it = map.find(key);
    if (it == map.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Steps of an update, under the database lock. Answers the page id.
Result<std::string> update_note(const HalvoConfig& config, const fs::path& vault, const VaultSyncContext& context,
                                sqlite3& db, const NoteWrite& request, const std::string& title,
                                std::vector<PageToEmbed>& to_embed) {
    // The caller has checked that the request carries a page id.
    const std::string& page_id = *request.page_id;
    auto record = TRY(file_record_by_page_id(db, page_id));
    if (!record) return not_found_for_page(page_id);
    const fs::path current = path_of_stored_text(record->file_path);
    // Comes before the file is read, so an index row left from another vault cannot lead to a read
    // or write there.
    TRY(require_note_in_vault(vault, current));
    std::string text = TRY(read_note_text(current));
    if (file_changed_on_disk(request.expected_hash, text)) return Error("conflict:file changed on disk");

    FrontMatter old = parse_frontmatter(text);
    const auto edits = front_matter_edits(title, request.page_type, request.tags, request.extra);
    const auto preferred = TRY(check_note_update(db, vault, page_id, current, text, old, edits, title));
    const std::string body = new_body(text, old, request);
    // An unreadable block is kept as it is, so the file holds none of the edited keys.
    const nlohmann::json map = old.block == FrontMatterBlock::Unreadable ? nlohmann::json::object()
                                                                         : apply_front_matter_edits(old.map, edits);
    // Taken from the edited map, so a new type moves the note in this same write, while a request
    // without a type still places it by the one in the file.
    std::optional<std::string> placing_type = text_entry(map, "type");
    fs::path target = TRY(resolve_note_path(config, vault, title, placing_type, current,
                                            preferred ? std::optional<std::string_view>(*preferred) : std::nullopt));
    const std::string new_text = edit_note_text(text, edits, body);
    TRY(create_parent_folders(target));
    // Compared in normal form, so two spellings of one path, such as "/v/./a.md" and "/v/a.md", do
    // not count as a move.
    if (target.lexically_normal() != current.lexically_normal()) {
        // Refused before the move, so a read-only note is left as it was.
        TRY(require_writable_note(current));
        // The move comes first and the new text goes to the target, so the note exists under one
        // name and its old path is not left behind as a second copy.
        TRY(move_note_file(current, target));
        TRY(replace_moved_note_file(current, target, new_text));
    } else {
        TRY(replace_note_file(target, new_text));
    }
    // After a move the target has no row yet, so the page id has to be handed over here for the
    // note to stay the same page.
    TRY(reindex_written_file(context, db, target, page_id, to_embed));
    return page_id;
}

// A new note's text with the block ids its indexing would otherwise write back into it, so the
// file is written, and forced to disk, once instead of twice. The same claims as that indexing
// (see reindex_written_file) draw the ids, which it then finds in the file and keeps. Only where
// the write-back would land on the note's own path (a folder below the vault reached without a
// link, in the managed layout); elsewhere, and on a database error, the text is left as it is.
Result<std::string> text_with_block_ids(const VaultSyncContext& context, sqlite3& db, const fs::path& target,
                                        const std::string& text, const std::optional<std::string>& page_id) {
    if (!context.managed_layout) return text;
    std::error_code error;
    // The folder check needs the vault's real path. Only the target's parent is tested, as the
    // target itself does not exist yet.
    const fs::path vault_real = fs::canonical(context.notes_dir, error);
    if (error || reached_through_link(context.notes_dir, vault_real, target.parent_path())) return text;
    PageRows rows = TRY(PageRows::prepare(db));
    IndexBlockIdClaims claims(rows, page_id);
    // The page id given here must be the one later handed to reindex_written_file, because the
    // claims are drawn for that page.
    ParsedNote note = parse_markdown(path_text_lossy(target), text,
                                     page_id ? std::optional<std::string_view>(*page_id) : std::nullopt, claims, true);
    if (claims.error()) return text;
    return std::move(note.text);
}

Result<std::string> create_note(const HalvoConfig& config, const fs::path& vault, const VaultSyncContext& context,
                                sqlite3& db, const NoteWrite& request, const std::string& title,
                                std::vector<PageToEmbed>& to_embed) {
    nlohmann::json map = nlohmann::json::object();
    build_front_matter(map, title, request.page_type, request.tags, request.extra);
    const std::string body(trim_white_space(request.body));
    const std::string text = compose_note_text(map, body);
    std::optional<std::string> placing_type = text_entry(map, "type");
    // There is no current file and no preferred name, so the place follows from type and title
    // alone, and a taken name gets a number.
    fs::path target = TRY(resolve_note_path(config, vault, title, placing_type, std::nullopt, std::nullopt));
    TRY(create_parent_folders(target));
    // The inner call finishes first, so a database error ends the creation before any file exists.
    // The file is created and not replaced, so one that took the name since the resolver looked is
    // not overwritten.
    TRY(create_note_file(target, TRY(text_with_block_ids(context, db, target, text, request.new_page_id))));
    TRY(reindex_written_file(context, db, target, request.new_page_id, to_embed));
    // The id is read back from the index because a request need not bring one, and the index then
    // chooses it.
    auto record = TRY(file_row_by_path(db, path_text_lossy(target)));
    if (!record) return Error("note not found after creation");
    return record->page_id;
}

}  // namespace

// A page id in the request means an update, none means a new note. Title and vault folder are
// settled before the lock is taken, so a blank title fails with nothing touched.
Result<NotePage> write_note_file(AppState& state, NoteWrite request) {
    const std::string title(trim_white_space(request.title));
    if (title.empty()) return Error("title is required");
    HalvoConfig config;
    const fs::path vault = TRY(vault_folder(state, &config));
    std::error_code ec;
    // Lets the first note be written into a vault folder that does not exist yet. An existing
    // folder is no error.
    fs::create_directories(vault, ec);
    if (ec) return Error(ec.message());
    const VaultSyncContext context = resolve_vault_sync_context(vault, config);
    std::vector<PageToEmbed> to_embed;
    std::string page_id = TRY(state.with_db([&](sqlite3& db) -> Result<std::string> {
        if (request.page_id) return update_note(config, vault, context, db, request, title, to_embed);
        return create_note(config, vault, context, db, request, title, to_embed);
    }));
    embed_written_pages(state, context, to_embed);
    // By now the note is written and indexed, so an error from this load does not mean that the
    // write failed.
    return load_note_page(state, page_id);
}

// Indexes the file first, so a note the index has not seen yet can be opened by its path. The page
// is loaded after with_db returns, because load_note_page takes the database itself.
Result<NotePage> load_note_at_path(AppState& state, const fs::path& path) {
    HalvoConfig config;
    const fs::path vault = TRY(vault_folder(state, &config));
    const VaultSyncContext context = resolve_vault_sync_context(vault, config);
    std::vector<PageToEmbed> to_embed;
    std::string page_id = TRY(state.with_db([&](sqlite3& db) -> Result<std::string> {
        TRY(reindex_file(context, db, path, to_embed));
        auto record = TRY(file_row_by_path(db, path_text_lossy(path)));
        if (!record) return Error(fmt::format("note not found after sync: {}", path_text_lossy(path)));
        return record->page_id;
    }));
    embed_written_pages(state, context, to_embed);
    return load_note_page(state, page_id);
}

namespace {

// load_note_page_locked; `file_out` receives the note's file once it was read.
Result<NotePage> load_page_and_file(sqlite3& db, const fs::path& vault, std::string_view page_id, fs::path* file_out) {
    // A page without a block and a page without a file are told apart: the first gives "page not
    // found", the second "file not found for page".
    auto block = TRY(query_page_block(db, page_id));
    if (!block) return Error(fmt::format("page not found: {}", page_id));
    auto record = TRY(file_record_by_page_id(db, page_id));
    if (!record) return not_found_for_page(page_id);
    const fs::path file = path_of_stored_text(record->file_path);
    std::string text = TRY(read_note_text(file));
    // Set only after the read succeeded, so load_note_page never remembers a path that could not
    // be read.
    if (file_out) *file_out = file;
    FrontMatter fm = parse_frontmatter(text);
    ShownFrontMatter shown = shown_front_matter(fm, block->content);
    NotePage page;
    page.pageId = block->id;
    page.title = std::move(shown.title);
    page.filePath = vault_relative_text(vault, record->file_path);
    // Covers the whole file text, front matter included. An update compares its expected hash with
    // the same sum, so any change to the file in between is noticed.
    page.contentHash = sha256_hex(text);
    page.pageType = std::move(shown.page_type);
    auto date_text = text_entry(fm.map, "date");
    // Needs the title, type and path already stored in `page`, so it has to stay below those
    // assignments.
    auto date = daily_date_of_note(page.pageType ? std::optional<std::string_view>(*page.pageType) : std::nullopt,
                                   page.title, fs::path(page.filePath),
                                   date_text ? std::optional<std::string_view>(*date_text) : std::nullopt);
    if (date) page.date = format_iso_date(*date);
    page.tags = std::move(shown.tags);
    // Handed out untrimmed: save_note_source compares the body it gets back with the file's byte
    // for byte to see whether it was edited.
    page.body = std::move(fm.body);
    return page;
}

}  // namespace

// For callers that already hold the database. Unlike load_note_page it does not remember the
// note's path.
Result<NotePage> load_note_page_locked(sqlite3& db, const fs::path& vault, std::string_view page_id) {
    return load_page_and_file(db, vault, page_id, nullptr);
}

// The path remembered here is where save_note_source, asked to overwrite, puts the draft back once
// the index has dropped the page.
Result<NotePage> load_note_page(AppState& state, std::string_view page_id) {
    const fs::path vault = TRY(vault_folder(state));
    return state.with_db([&](sqlite3& db) -> Result<NotePage> {
        fs::path file;
        NotePage page = TRY(load_page_and_file(db, vault, page_id, &file));
        // A poisoned lock only costs the draft its way back to a file that went.
        (void)state.note_paths.with([&](NotePathMemory& paths) { paths.remember(page.pageId, file); });
        return page;
    });
}

}  // namespace halvo
