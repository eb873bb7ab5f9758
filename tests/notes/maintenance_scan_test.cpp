// The maintenance scan on a real vault and index database.
#include "notes/maintenance_scan.h"

#include <map>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "index/migrations.h"
#include "notes/notes_fixture.h"
#include "support/title_link_vault.h"

namespace halvo::testing {
namespace {

namespace fs = std::filesystem;

// Builds small vaults of Markdown notes and checks which issues the maintenance scan reports for
// them. The link, source and synthesis tests write notes, sync them into the index database,
// sometimes alter rows there, and then scan; the migration tests scan without a sync, since those
// findings come from the files on disk. Issues are compared as one text line each, with page ids
// swapped for paths so that the expected text can be written down. The helper tests at the end
// need no vault: they pass hand-built values to the label, count, order and JSON functions.
class MaintenanceScanTest : public NotesFixture {
protected:
    // Outside the managed layout both migration plans are empty, so only index findings remain.
    MaintenanceScanTest() { use_layout(VaultLayoutOwnership::PreserveExisting); }
    // Replaces the whole preference list with a single entry for this vault's folder, so a second
    // call in one test switches the mode instead of leaving two entries for the same folder.
    void use_layout(VaultLayoutOwnership mode) {
        (void)m_state->config.with([&](HalvoConfig& config) {
            config.ui.vaultLayoutPreferences = {VaultLayoutPreference{config.notesDir, mode, DailyNoteFormat::Auto}};
        });
    }
    // Scans with first-match and with full per-page link queries; the two must agree.
    std::vector<MaintenanceIssue> scan() {
        auto first_match = scan_vault_maintenance(*m_state, LinkQueries::FirstMatch);
        auto per_page = scan_vault_maintenance(*m_state, LinkQueries::PerPage);
        EXPECT_TRUE(first_match.ok()) << first_match.error().to_string();
        EXPECT_TRUE(per_page.ok()) << per_page.error().to_string();
        // EXPECT records a failure but lets the function go on, so this return keeps value() from
        // being called on a failed result.
        if (!first_match.ok() || !per_page.ok()) return {};
        EXPECT_EQ(first_match.value(), per_page.value());
        return first_match.value();
    }
    // page id -> "<path>", for reading issues.
    std::map<std::string, std::string> names(const std::vector<std::string>& paths) {
        // Call this only once the pages have their ids, which in these tests means after sync().
        // The map is keyed by id, so paths that gave the same id would share one entry, the last
        // one winning.
        std::map<std::string, std::string> out;
        for (const auto& path : paths) out[page_id_of(path)] = "<" + path + ">";
        return out;
    }
    // "kind | severity | title | detail | label | payload" per issue, page ids shown by name.
    std::vector<std::string> lines(const std::vector<MaintenanceIssue>& issues,
                                   const std::map<std::string, std::string>& ids = {}) {
        std::vector<std::string> out;
        for (const auto& issue : issues) {
            // An absent label or payload prints as "-", which keeps it apart from a JSON null
            // inside a payload, as in "pageType":null.
            std::string line = issue.kind + " | " + issue.severity + " | " + issue.title + " | " + issue.detail + " | " +
                               issue.actionLabel.value_or("-") + " | " +
                               (issue.actionPayload ? issue.actionPayload->dump() : "-");
            // Replaces an id wherever it occurs, since a payload may hold several. The search
            // restarts from the beginning each time and ends because the path put in no longer
            // contains the id. An empty id would match at position 0 forever, hence the check.
            for (const auto& [id, name] : ids)
                for (size_t at; !id.empty() && (at = line.find(id)) != std::string::npos;) line.replace(at, id.size(), name);
            out.push_back(line);
        }
        return out;
    }
    // Overwrites the time the sync stored, so call it after sync(). RETURNING gives scalar() a row
    // to read. The stamp is pasted into the SQL as it is and must not contain a quote.
    void set_updated(std::string_view relative, const std::string& stamp) {
        scalar("UPDATE blocks SET updated_at='" + stamp + "' WHERE id='" + page_id_of(relative) + "' RETURNING id");
    }
};

TEST_F(MaintenanceScanTest, EmptyVaultAnswersNothing) {
    sync();
    EXPECT_TRUE(scan().empty());
    // The managed layout brings both migration plans into the scan; with no notes to move they add
    // nothing either.
    use_layout(VaultLayoutOwnership::HalvoManaged);
    EXPECT_TRUE(scan().empty());
}

TEST_F(MaintenanceScanTest, BrokenLinksUnlinkedSourcesAndOrphans) {
    write("target.md", "---\ntitle: The Target\n---\n\nLinks back to [[Linker]].\n");
    // The first three links spell "The Target" with a hyphen, with an underscore in capitals, and
    // with two spaces. All three resolve, so they give no broken link. The two links to Missing
    // Page stand in separate blocks and give one issue each.
    write("linker.md",
          "---\ntitle: Linker\n---\n\nSee [[the-target]] and [[THE_TARGET]] and [[The  Target]].\n\n"
          "First [[Missing Page]].\n\nAgain [[Missing Page]].\n");
    // A link to the note itself resolves, so it is not broken, but it does not count as a
    // connection: Self is still reported as an orphan.
    write("self.md", "---\ntitle: Self\n---\n\nOnly [[Self]].\n");
    // An unresolved link does not count as an outbound link, so this note is reported twice, once
    // as broken and once as an orphan.
    write("dangling.md", "---\ntitle: Dangling\n---\n\nTo [[Nowhere]].\n");
    // Src One is linked by itself and by Src Two. Neither link clears it, because only a link from
    // a note that is not a source does.
    write("s1.md", "---\ntitle: Src One\ntype: source\n---\n\nMe: [[Src One]]\n");
    write("s2.md", "---\ntitle: Src Two\ntype: source\n---\n\nCites [[Src One]].\n");
    write("s3.md", "---\ntitle: Src Three\ntype: source\n---\n\nquote\n");
    // Clears two sources in different ways: Src Two by a wiki-link and Src Three by the tag
    // #src-three, which names its page.
    write("user.md", "---\ntitle: User\n---\n\nUses [[Src Two]] and #src-three\n");
    // These notes have no links at all, yet the expected list holds no orphan issue for them:
    // their types are exempt.
    for (const char* type : {"tasks", "daily-note", "log"})
        write(std::string(type) + ".md", "---\ntitle: Exempt " + std::string(type) + "\ntype: " + type + "\n---\n\nalone\n");
    sync();

    const auto issues = scan();
    const auto paths = names({"linker.md", "s1.md", "self.md", "dangling.md"});
    const std::string missing_payload = R"({"kind":"create_missing_note","sourcePageId":"<linker.md>","title":"Missing Page"})";
    // Issues are sorted by kind and then by title, so the broken links come first, with Dangling
    // before Linker. The list is compared whole, so an extra issue for Target, User, Src Two or
    // Src Three fails the test too.
    EXPECT_EQ(lines(issues, paths),
              (std::vector<std::string>{
                  R"(broken_wikilink | medium | Broken link in Dangling | The note links to [[Nowhere]], but no matching note exists. | Create missing note | {"kind":"create_missing_note","sourcePageId":"<dangling.md>","title":"Nowhere"})",
                  "broken_wikilink | medium | Broken link in Linker | The note links to [[Missing Page]], but no matching "
                  "note exists. | Create missing note | " + missing_payload,
                  "broken_wikilink | medium | Broken link in Linker | The note links to [[Missing Page]], but no matching "
                  "note exists. | Create missing note | " + missing_payload,
                  R"(orphan_note | low | Orphan note: Dangling | This note has no inbound or outbound wiki-links. | Open note | {"kind":"open_note","pageId":"<dangling.md>"})",
                  R"(orphan_note | low | Orphan note: Self | This note has no inbound or outbound wiki-links. | Open note | {"kind":"open_note","pageId":"<self.md>"})",
                  R"(unlinked_source | low | Unlinked source: Src One | This source note is not linked from any non-source note yet. | Create synthesis note | {"defaultPageType":"concept","defaultTitle":"Src One","kind":"create_synthesis_note","sourcePageIds":["<s1.md>"],"sourceTitle":"Src One"})",
              }));
    // One issue per link row, named by the block holding it; links alike keep the order of their rows.
    EXPECT_EQ(issues[1].id, "broken:" + scalar("SELECT id FROM blocks WHERE content LIKE 'First%'"));
    // The two Missing Page issues read the same in every printed field, so only their ids show
    // that the block "First" comes before the block "Again".
    EXPECT_EQ(issues[2].id, "broken:" + scalar("SELECT id FROM blocks WHERE content LIKE 'Again%'"));
    EXPECT_EQ(issues[0].pageId, page_id_of("dangling.md"));
    // An unlinked source is named by its page id, unlike a broken link, which is named by the
    // block it stands in.
    EXPECT_EQ(issues.back().id, "unlinked-source:" + page_id_of("s1.md"));
}

// A link is broken only when no note has the title it names, in any case of any script and
// whatever heading follows it; the note to create is the one it names.
TEST_F(MaintenanceScanTest, LinksToNotesOfEveryScriptOrToAHeadingAreNotBroken) {
    for (auto path : k_title_link_notes) write(path, title_link_note_text(path));
    write(k_title_link_index_note, title_link_index_text());
    sync();

    // A multiset, so that a target reported once too often shows up as a difference instead of
    // merging with its twin.
    std::multiset<std::string> broken;
    std::set<std::string> orphans;
    for (const auto& issue : scan()) {
        // Joins the detail with the title offered for creation, so both are checked per link. A
        // broken link must therefore carry a payload, which is dereferenced here without a check.
        if (issue.kind == "broken_wikilink") broken.insert(issue.detail + " / " + (*issue.actionPayload)["title"].get<std::string>());
        if (issue.kind == "orphan_note") orphans.insert(issue.title);
    }
    std::multiset<std::string> want;
    // Maps each broken target to the title of the note to create. "Nowhere#Files" offers
    // "Nowhere", as the heading is cut off; "#Files" has no name before the mark, so it stays
    // whole.
    for (const auto& [target, create] : std::map<std::string, std::string>{{"STRASSE", "STRASSE"},
                                                                           {"istanbul", "istanbul"},
                                                                           {"c tips", "c tips"},
                                                                           {"Nowhere#Files", "Nowhere"},
                                                                           {"#Files", "#Files"}})
        want.insert(fmt::format("The note links to [[{}]], but no matching note exists. / {}", target, create));
    EXPECT_EQ(broken, want);
    // Every note but one is named by some link ("[[C#]]" names C).
    EXPECT_EQ(orphans, std::set<std::string>{"Orphan note: C#"});
}

// The broken links are read through an index of their own when the file has it, and the same
// without it (an index file that refused it still opens).
TEST_F(MaintenanceScanTest, BrokenLinksReadTheSameWithoutTheirIndex) {
    // Each note links to the next one, with note 5 linking back to note 0, so none is an orphan
    // and the scan finds broken links only.
    for (int i = 0; i < 6; ++i)
        write(fmt::format("n{}.md", i), fmt::format("---\ntitle: Note {}\n---\n\nTo [[Gone]] and [[Note {}]]."
                                                    "\n\nAlso [[gone]] #gone [[Away {}]].\n",
                                                    i, (i + 1) % 6, i % 2));
    sync();
    const auto indexed = scan();
    // Six notes with three unresolved links each, [[Gone]], [[gone]] and [[Away 0]] or [[Away 1]],
    // make 18 issues; the tag #gone adds none. Fixing the number here keeps the last comparison
    // from passing on two empty lists.
    ASSERT_EQ(indexed.size(), 18u);
    const std::string index = k_unresolved_wiki_links_index;
    // The index must be there before it is dropped, otherwise both scans would run without it and
    // the comparison would prove nothing.
    ASSERT_EQ(scalar("SELECT name FROM sqlite_master WHERE name='" + index + "'"), index);
    EXPECT_EQ(scalar("DROP INDEX " + index), "");
    EXPECT_EQ(scalar("SELECT name FROM sqlite_master WHERE name='" + index + "'"), "");
    // Compares whole issues in order, ids included, so a scan without the index must also return
    // its rows in the same sequence.
    EXPECT_EQ(scan(), indexed);
}

// Links whose first rows settle nothing: the scan must read on until one does, through tags that
// name a page as well as resolved links.
TEST_F(MaintenanceScanTest, LinksThatQualifyOnlyAmongOthers) {
    // Src Mixed is linked twice by itself and once by another source, and none of these links
    // clears it. Only the tag #src_mixed in Tagger does, so a scan that stopped at the first
    // inbound row would report it wrongly.
    write("mixed.md", "---\ntitle: Src Mixed\ntype: source\n---\n\nMe [[Src Mixed]] and [[src-mixed]].\n");
    write("other.md", "---\ntitle: Src Other\ntype: source\n---\n\nCites [[Src Mixed]].\n");
    // The tag #loop is what connects Loop to another note. #unrelated names no page, and unlike a
    // wiki-link it gives no broken link issue.
    write("tagger.md", "---\ntitle: Tagger\n---\n\nTagged #src_mixed and #loop and #unrelated\n");
    // Its own links are one to itself and one unresolved, so only the inbound tag from Tagger
    // keeps it from being an orphan.
    write("loop.md", "---\ntitle: Loop\n---\n\nOnly [[Loop]] and [[Nowhere Else]].\n");
    // Three links that settle nothing come before [[Tagger]], the one outbound link that keeps
    // Echo from being an orphan.
    write("echo.md", "---\ntitle: Echo\n---\n\n[[Echo]] then [[Nowhere Too]]\n\nlater [[Echo]] and [[Tagger]]\n");
    sync();

    const auto paths = names({"loop.md", "echo.md", "other.md"});
    // No orphan appears here, and Src Mixed is absent. Src Other is listed because no note links
    // to it; citing another source does not help it.
    EXPECT_EQ(lines(scan(), paths),
              (std::vector<std::string>{
                  R"(broken_wikilink | medium | Broken link in Echo | The note links to [[Nowhere Too]], but no matching note exists. | Create missing note | {"kind":"create_missing_note","sourcePageId":"<echo.md>","title":"Nowhere Too"})",
                  R"(broken_wikilink | medium | Broken link in Loop | The note links to [[Nowhere Else]], but no matching note exists. | Create missing note | {"kind":"create_missing_note","sourcePageId":"<loop.md>","title":"Nowhere Else"})",
                  R"(unlinked_source | low | Unlinked source: Src Other | This source note is not linked from any non-source note yet. | Create synthesis note | {"defaultPageType":"concept","defaultTitle":"Src Other","kind":"create_synthesis_note","sourcePageIds":["<other.md>"],"sourceTitle":"Src Other"})",
              }));
}

TEST_F(MaintenanceScanTest, SynthesisNotes) {
    write("src-a.md", "---\ntitle: Src A\ntype: source\n---\n\na\n");
    write("src-b.md", "---\ntitle: Src B\ntype: source\n---\n\nb\n");
    // Links both sources and three of the synthesis notes, so that no orphan or unlinked source
    // joins the expected list. Stale needs no link from here, as it links to the sources itself.
    write("user.md", "---\ntitle: User\n---\n\n[[Src A]] [[Src B]] [[Fresh]] [[Bare]] [[Gone]]\n");
    // The heading is indented, in capitals and followed by blanks, and still counts as the sources
    // section. Fresh links only Src A, whose time equals its own, so it gets no issue at all.
    write("fresh.md",
          "---\ntitle: Fresh\ntype: concept\nhalvo_role: synthesis\n---\n\nText.\n\n  ## SOURCES  \n\n- [[Src A]]\n");
    write("stale.md",
          "---\ntitle: Stale\ntype: concept\nhalvo_role: synthesis\n---\n\nText [[Src A]] [[Src B]].\n\n## Sources\n");
    // Has neither the section nor a linked source. The issue comes without a label and payload, as
    // there is no source to refresh from.
    write("bare.md", "---\ntitle: Bare\nhalvo_role: synthesis\n---\n\nNo section, no sources [[User]].\n");
    // The section is present in this text, but the scan will not see it once the row in files is
    // deleted below.
    write("gone.md", "---\ntitle: Gone\nhalvo_role: synthesis\n---\n\nSection elsewhere [[Src B]]\n\n## Sources\n");
    sync();
    // Stamps are set after the sync, which would otherwise decide them. Src B ends up newer than
    // the synthesis notes and Src A level with them, so only notes linking Src B, namely Stale and
    // Gone, become stale.
    for (const char* path : {"user.md", "fresh.md", "bare.md", "gone.md"}) set_updated(path, "2024-05-01 10:00:00");
    set_updated("stale.md", "2024-05-01 10:00:00");
    set_updated("src-a.md", "2024-05-01 10:00:00");  // equal: not newer
    set_updated("src-b.md", "2024-05-02 08:00:00");
    const auto paths = names({"src-a.md", "src-b.md", "stale.md", "gone.md"});
    // The linked sources come in ascending id order.
    const bool a_first = page_id_of("src-a.md") < page_id_of("src-b.md");
    // The test does not fix which of the two ids is smaller, so the expected order is worked out
    // from the ids themselves.
    const std::string stale_sources = a_first ? R"("<src-a.md>","<src-b.md>")" : R"("<src-b.md>","<src-a.md>")";
    // Without its row in files the text of Gone is out of reach and its section counts as missing.
    // Its blocks and links stay in the index, so it is still compared with Src B and found stale.
    scalar("DELETE FROM files WHERE page_id='" + page_id_of("gone.md") + "' RETURNING page_id");

    const auto issues = scan();
    // The detail of a stale note names only the newer sources, while the payload lists all linked
    // ones: Stale names Src B but passes on both ids. The pageType is null for Gone, which has no
    // type in its front matter.
    EXPECT_EQ(lines(issues, paths),
              (std::vector<std::string>{
                  "missing_sources_section | medium | Missing sources section: Bare | This synthesis note is missing a "
                  "readable `## Sources` section. | - | -",
                  "missing_sources_section | medium | Missing sources section: Gone | This synthesis note is missing a "
                  R"(readable `## Sources` section. | Refresh synthesis | {"kind":"refresh_synthesis","pageId":"<gone.md>","pageType":null,"sourcePageIds":["<src-b.md>"],"title":"Gone"})",
                  "stale_synthesis | medium | Stale synthesis: Gone | Newer source notes exist: Src B. | Refresh synthesis | "
                  R"({"kind":"refresh_synthesis","pageId":"<gone.md>","pageType":null,"sourcePageIds":["<src-b.md>"],"title":"Gone"})",
                  "stale_synthesis | medium | Stale synthesis: Stale | Newer source notes exist: Src B. | Refresh synthesis | "
                  R"({"kind":"refresh_synthesis","pageId":"<stale.md>","pageType":"concept","sourcePageIds":[)" +
                      stale_sources + R"(],"title":"Stale"})",
              }));
}

// In the managed layout the sync writes an id comment after each block, the heading included.
TEST_F(MaintenanceScanTest, SourcesHeadingWithItsIdCommentCounts) {
    // Must come before sync(), as it is the sync in this mode that adds the id comments.
    use_layout(VaultLayoutOwnership::HalvoManaged);
    write("notes/source/src.md", "---\ntitle: Src\ntype: source\n---\n\nexcerpt\n");
    write("notes/concept/kept.md",
          "---\ntitle: Kept\ntype: concept\nhalvo_role: synthesis\n---\n\nText.\n\n## Sources\n- [[Src]]\n");
    sync();
    // Makes sure the heading really carries an id comment; without one the loop below would only
    // test a plain heading again.
    ASSERT_NE(text("notes/concept/kept.md").find("## Sources <!-- id:blk_"), std::string::npos)
        << text("notes/concept/kept.md");
    // Rejects this one kind only, so other findings on the vault do not matter here.
    for (const auto& issue : scan()) EXPECT_NE(issue.kind, "missing_sources_section") << issue.title;
}

TEST_F(MaintenanceScanTest, MigrationSummaries) {
    use_layout(VaultLayoutOwnership::HalvoManaged);
    auto daily = [](const char* date) { return fmt::format("---\ntype: daily-note\ndate: {}\n---\n\nday\n", date); };
    write("2024-01-15.md", daily("2024-01-15"));
    auto render = [&] {
        std::vector<std::string> out;
        for (const auto& line : lines(scan())) out.push_back(line);
        return out;
    };
    EXPECT_EQ(render(), (std::vector<std::string>{
                            "daily_note_migration | low | Daily note folder migration | 1 daily note can be migrated "
                            R"(into daily/YYYY/MM/. | Run migration | {"kind":"run_daily_note_migration"})"}));

    // Two dates with two files each form two duplicate groups. They do not add to the number of
    // notes to migrate, which becomes 2 through the single notes of 15 and 16 January.
    write("a/2024-02-01.md", daily("2024-02-01"));
    write("b/2024-02-01.md", daily("2024-02-01"));
    write("a/2024-02-02.md", daily("2024-02-02"));
    write("b/2024-02-02.md", daily("2024-02-02"));
    write("2024-01-16.md", daily("2024-01-16"));
    const std::string dup_reason =
        "multiple daily-note files resolve to the same date; extras will be moved to .trash/daily-note-conflicts/ "
        "during migration";
    // With duplicates present the summary's label changes to "Run backup + migration", and each
    // date gets an issue of its own listing its paths. Those issues start the same migration as
    // the summary.
    EXPECT_EQ(render(),
              (std::vector<std::string>{
                  "daily_note_migration | low | Daily note folder migration | 2 daily notes can be migrated into "
                  "daily/YYYY/MM/. 2 duplicate date groups will be backed up to .trash/daily-note-conflicts/. | Run "
                  R"(backup + migration | {"kind":"run_daily_note_migration"})",
                  "duplicate_date | medium | Daily note conflict for 2024-02-01 | " + dup_reason +
                      R"(. Paths: a/2024-02-01.md, b/2024-02-01.md | Back up duplicates | {"kind":"run_daily_note_migration"})",
                  "duplicate_date | medium | Daily note conflict for 2024-02-02 | " + dup_reason +
                      R"(. Paths: a/2024-02-02.md, b/2024-02-02.md | Back up duplicates | {"kind":"run_daily_note_migration"})",
              }));

    // Clears all six daily notes so that the next scan shows only the conflicts set up below.
    for (const char* path : {"2024-01-15.md", "2024-01-16.md", "a/2024-02-01.md", "b/2024-02-01.md", "a/2024-02-02.md",
                             "b/2024-02-02.md"})
        fs::remove(note(path));
    write("old/2024-03-01.md", daily("2024-03-01"));
    fs::create_directories(note("daily/2024/03/2024-03-01.md"));  // a folder at the canonical path
    // x/page.md and y/page.md would both become notes/page.md, so each is reported as a conflict.
    // p/one.md and p/two.md have free targets and make up the 2 notes that can move.
    write("x/page.md", "page\n");
    write("y/page.md", "page\n");
    write("p/one.md", "one\n");
    write("p/two.md", "two\n");
    // The daily summary has no action, since its only note is blocked. The folder summary keeps
    // its action, because two notes can move despite the two conflicts. Both rise from low to
    // medium.
    EXPECT_EQ(render(),
              (std::vector<std::string>{
                  "canonical_path_occupied | high | Daily note conflict for 2024-03-01 | canonical daily-note path is "
                  "already occupied. Paths: old/2024-03-01.md, daily/2024/03/2024-03-01.md | - | -",
                  "daily_note_migration | medium | Daily note folder migration | 1 blocking conflict still need manual "
                  "cleanup. | - | -",
                  "page_folder_conflict | high | Notes path conflict for x/page.md | multiple notes would migrate to the "
                  "same canonical note path. Target: notes/page.md | - | -",
                  "page_folder_conflict | high | Notes path conflict for y/page.md | multiple notes would migrate to the "
                  "same canonical note path. Target: notes/page.md | - | -",
                  "page_folder_migration | medium | Notes folder migration | 2 notes can move into notes/ and type "
                  "folders; the Tasks note stays at the root. 2 path conflicts still need manual cleanup. | Run "
                  R"(migration | {"kind":"run_page_folder_migration"})",
              }));
    const auto issues = scan();
    // A daily conflict is named by its date, but a folder conflict by the note's present path,
    // since two notes may share one target.
    EXPECT_EQ(issues[0].id, "daily-note-conflict:2024-03-01");
    EXPECT_EQ(issues[1].id, "daily-note-migration");
    EXPECT_EQ(issues[2].id, "page-folder-conflict:x/page.md");
    EXPECT_EQ(issues[4].id, "page-folder-migration");
    // A summary speaks for several notes, so it belongs to no single page.
    EXPECT_EQ(issues[4].pageId, std::nullopt);

    // With y/page.md gone, x/page.md no longer competes with another note; what blocks it next is
    // the state of its target alone.
    fs::remove(note("p/one.md"));
    fs::remove(note("p/two.md"));
    fs::remove(note("y/page.md"));
    write("notes/page.md", "taken\n");
    write("x/more.md", "---\ntype: meeting\n---\n");
    // The file gives way to a folder of the same name before the scan runs. That blocks x/page.md,
    // the 1 conflict, while x/more.md has a free target and is the 1 note that can move.
    fs::remove(note("notes/page.md"));
    fs::create_directories(note("notes/page.md"));
    // The folder summary is the last line because its kind sorts after the other kinds found here.
    EXPECT_EQ(lines(scan()).back(),
              "page_folder_migration | medium | Notes folder migration | 1 note can move into notes/ and type folders; "
              R"(the Tasks note stays at the root. 1 path conflict still need manual cleanup. | Run migration | {"kind":"run_page_folder_migration"})");
}

// A note that is not UTF-8 failed the whole scan (both migration plans read every note); it is
// now named once, like a synchronisation names it, and the scan answers with everything else.
TEST_F(MaintenanceScanTest, AnUnreadableNoteIsNamedAndTheRestAnswered) {
    use_layout(VaultLayoutOwnership::HalvoManaged);
    // The byte 0xFC cannot occur in valid UTF-8, so reading this note as text fails.
    write("notes/alt.md", "# Alte Notiz \xfc\n");
    // Has no front matter, so its file name alone makes it a daily note for the first summary.
    write("2024-01-15.md", "day\n");
    const std::string cause = "reading " + note("notes/alt.md").string() + ": stream did not contain valid UTF-8";
    // The title gives the path within the vault, while the cause gives the full path. There is one
    // line for the note although both plans come across it.
    EXPECT_EQ(lines(scan()),
              (std::vector<std::string>{
                  "daily_note_migration | low | Daily note folder migration | 1 daily note can be migrated into "
                  R"(daily/YYYY/MM/. | Run migration | {"kind":"run_daily_note_migration"})",
                  "page_folder_migration | low | Notes folder migration | 1 note can move into notes/ and type folders; "
                  R"(the Tasks note stays at the root. | Run migration | {"kind":"run_page_folder_migration"})",
                  "unreadable_note | medium | Unreadable note: notes/alt.md | " + cause + " | - | -",
              }));
    EXPECT_EQ(scan().back().id, "unreadable-note:notes/alt.md");
}

TEST(MaintenanceScanHelpers, LabelsCountsAndOrder) {
    // When nothing can be migrated there is no label, however many duplicates there are. Otherwise
    // a single duplicate is enough to switch to the backup wording.
    EXPECT_EQ(daily_note_migration_action_label(false, 3), std::nullopt);
    EXPECT_EQ(daily_note_migration_action_label(true, 0), "Run migration");
    EXPECT_EQ(daily_note_migration_action_label(true, 1), "Run backup + migration");
    EXPECT_EQ(page_folder_migration_action_label(false), std::nullopt);
    EXPECT_EQ(page_folder_migration_action_label(true), "Run migration");
    // Entries are counted, not dates: the two duplicates share the date "d" and still count as 2.
    // The occupied path is the one blocking conflict.
    const std::vector<DailyNoteMigrationConflict> conflicts{
        {"d", "duplicate_date", "", {}}, {"d", "canonical_path_occupied", "", {}}, {"d", "duplicate_date", "", {}}};
    EXPECT_EQ(count_duplicate_date_conflicts(conflicts), 2u);
    EXPECT_EQ(count_blocking_conflicts(conflicts), 1u);

    PageTypeMap types{{"pg_s", "source"}, {"pg_n", std::nullopt}, {"pg_S", "Source"}};
    // Only pg_s remains, and once, though two links name it. pg_n has no type, "Source" differs
    // from "source" by its capital, the empty id names no page, and pg_x is not in the map.
    const std::vector<OutgoingLink> links{{"pg_s", "S", "wiki-link"}, {"pg_s", "S", "block-ref"}, {"pg_n", "N", "wiki-link"},
                                          {"pg_S", "S", "wiki-link"}, {"", "S", "wiki-link"},     {"pg_x", "X", "wiki-link"}};
    EXPECT_EQ(linked_source_page_ids(links, types), (std::set<std::string>{"pg_s"}));
    EXPECT_EQ(linked_source_page_ids({{"pg_s", "S", "tag"}}, types), (std::set<std::string>{}));

    std::vector<MaintenanceIssue> issues;
    // Each id ends in the position at which the issue was added, so the order of equal issues
    // stays visible after sorting. The two broken links titled "a" are added as 3 and 5 and must
    // come out in that order.
    for (auto [kind, title] : std::vector<std::pair<std::string, std::string>>{
             {"unlinked_source", "b"}, {"broken_wikilink", "b"}, {"stale_synthesis", "a"}, {"broken_wikilink", "a"},
             {"page_folder_migration", "a"}, {"broken_wikilink", "a"}, {"duplicate_date", "a"}})
        issues.push_back({kind + title + std::to_string(issues.size()), kind, "low", {}, title, "", {}, {}});
    sort_maintenance_issues(issues);
    std::vector<std::string> ids;
    for (const auto& i : issues) ids.push_back(i.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"broken_wikilinka3", "broken_wikilinka5", "broken_wikilinkb1",
                                             "duplicate_datea6", "page_folder_migrationa4", "stale_synthesisa2",
                                             "unlinked_sourceb0"}));
}

// The answer's form, built member by member: keys in this order, absent values as null.
TEST(MaintenanceScanHelpers, FindingAsJson) {
    struct Case {
        MaintenanceIssue issue;
        const char* want;
    };
    // The first case checks escaping: quotes and the tab are escaped, while é stays as its UTF-8
    // bytes. Its payload is an ordered_json, so "kind" stays before "title". The second leaves out
    // every optional value.
    const Case cases[] = {
        {{"broken:b1", "broken_wikilink", "medium", "pg_1", "Broken link in \"A\"\tcaf\xc3\xa9", "The note links to [[B]].",
          "Create missing note", nlohmann::ordered_json{{"kind", "create_missing_note"}, {"title", "B"}}},
         R"({"id":"broken:b1","kind":"broken_wikilink","severity":"medium","pageId":"pg_1","title":"Broken link in \"A\"\tcafé",)"
         R"("detail":"The note links to [[B]].","actionLabel":"Create missing note",)"
         R"("actionPayload":{"kind":"create_missing_note","title":"B"}})"},
        {{"page-folder-conflict:a.md", "page_folder_conflict", "high", std::nullopt, "T", "D", std::nullopt, std::nullopt},
         R"({"id":"page-folder-conflict:a.md","kind":"page_folder_conflict","severity":"high","pageId":null,"title":"T",)"
         R"("detail":"D","actionLabel":null,"actionPayload":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.issue.id);
        EXPECT_EQ(maintenance_issues_json({c.issue}), std::string("[") + c.want + "]");
    }
    EXPECT_EQ(maintenance_issues_json({}), "[]");
    // Two issues are joined by a bare comma, with no space and none after the last.
    EXPECT_EQ(maintenance_issues_json({cases[1].issue, cases[1].issue}),
              std::string("[") + cases[1].want + "," + cases[1].want + "]");
}

}  // namespace
}  // namespace halvo::testing
