// Re-indexing an edited note replaces its rows and their full-text entries. Whichever way the
// edit arrives (the watcher's changed paths or a full run), the index must end as a fresh index
// of the same files: rows, full-text term positions, search results and their scores.
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "index/index_fixtures.h"
#include "index/open_database.h"
#include "sync/sync_fixture.h"

namespace halvo::testing {
namespace {

namespace fs = std::filesystem;

// Nested lists three deep, so deleting a page meets blocks whose children come after them.
std::string note_text(int n, int version) {
    // For page 2 in version 1 the tag is "2v1", so text from an older version can be told from the
    // current one wherever the tag occurs.
    const std::string tag = std::to_string(n) + "v" + std::to_string(version);
    // The title stays the same across versions, so links from other pages keep their target, while
    // the rating gives every edit a changed property.
    std::string text = "---\ntitle: Page " + std::to_string(n) + "\nrating: " + std::to_string(version) + "\n---\n\n";
    // The pages link in a ring: page 4 to page 5, page 5 back to page 0. No page is titled
    // "Nowhere", so each note also carries a link that stays unresolved.
    text += "# Heading " + tag + "\n\nParagraph on walking cats [[Page " + std::to_string((n + 1) % 6) +
            "]] and [[Nowhere]] #topic" + std::to_string(n % 2) + "\n\n";
    // Version 0 has two items and version 3 has five, so an edit changes the number of blocks and
    // moves the closing paragraph, not only the wording.
    for (int item = 0; item < 2 + version; ++item) {
        text += "- item " + tag + " running dogs\n  - child " + std::to_string(item) + " walking\n";
        text += "    - grandchild " + std::to_string(item) + " cats and dogs\n  - second child " + tag + "\n";
    }
    text += "\nClosing words " + tag + " walking\n";
    return text;
}

// The index with every block named by its file and position instead of its id or rowid, sorted:
// what two indexes of the same files share however their rows were written.
std::vector<std::string> content_image(Database& db) {
    const std::string key = "(SELECT f.file_path FROM files f WHERE f.page_id = {b}.page_id) || '#' || {b}.position";
    const auto key_of = [&](const std::string& b) {
        std::string out = key;
        // The alias put in never contains "{b}", so each pass removes one placeholder and the loop
        // ends.
        for (size_t at; (at = out.find("{b}")) != std::string::npos;) out.replace(at, 3, b);
        return out;
    };
    std::vector<std::string> image;
    const auto add = [&](const std::string& tag, const std::string& sql) {
        auto rows = query_column(db, sql);
        // SQLite promises no order without ORDER BY, and the two indexes may have stored their
        // rows differently, so each group is sorted before it is added.
        std::sort(rows.begin(), rows.end());
        for (auto& row : rows) image.push_back(tag + row);
    };
    add("count ", "SELECT (SELECT count(*) FROM blocks) || '|' || (SELECT count(*) FROM links) || '|' || "
                  "(SELECT count(*) FROM properties) || '|' || (SELECT count(*) FROM files)");
    // A parent is given by its position, because ids differ between two indexes of the same files;
    // '-' stands for a block without one.
    add("block ", "SELECT " + key_of("b") + " || '|' || content || '|' || content_hash || '|' || block_type || '|' || "
                  "depth || '|' || is_page || '|' || ifnull((SELECT position FROM blocks p WHERE p.id = b.parent_id), "
                  "'-') FROM blocks b");
    add("link ", "SELECT " + key_of("b") + " || '|' || ifnull((SELECT " + key_of("t") +
                     " FROM blocks t WHERE t.id = l.target_block_id), 'NULL') || '|' || target_title || '|' || "
                     "link_type || '|' || l.position FROM links l JOIN blocks b ON b.id = l.source_block_id");
    add("property ", "SELECT " + key_of("b") + " || '|' || key || '|' || value || '|' || value_type FROM properties "
                     "JOIN blocks b ON b.id = properties.block_id");
    (void)db.execute("CREATE VIRTUAL TABLE IF NOT EXISTS temp.terms USING fts5vocab(main, blocks_fts, instance)");
    // The instance form of fts5vocab yields one row for each occurrence of a term, so repeated and
    // shifted terms show up as well as missing ones.
    add("term ", "SELECT " + key_of("b") + " || '|' || term || '|' || offset FROM temp.terms JOIN blocks b ON "
                 "b.rowid = temp.terms.doc");
    (void)db.execute("DROP TABLE temp.terms");
    for (const char* query : {"walking", "dogs OR cats", "grandchild", "heading", "child NOT second", "topic1"}) {
        // bm25 depends on the number and length of all indexed rows, so entries left from an old
        // version can shift scores even when the same blocks match. Twelve significant digits
        // leave room for rounding in the last places.
        add(std::string("search ") + query + " ",
            "SELECT " + key_of("b") + " || '|' || printf('%.12g', bm25(blocks_fts)) FROM blocks_fts JOIN blocks b ON "
            "b.rowid = blocks_fts.rowid WHERE blocks_fts MATCH '" + query + "'");
    }
    return image;
}

std::string differences(const std::vector<std::string>& got, const std::vector<std::string>& want) {
    std::string out;
    // Sets ignore how often a row occurs; the "count" row of the image is what exposes duplicates
    // in the tables. "+" marks a row only the tested index has, "-" one it lacks.
    std::set<std::string> a(got.begin(), got.end()), b(want.begin(), want.end());
    for (const auto& row : got)
        if (!b.count(row)) out += "+ " + row + "\n";
    for (const auto& row : want)
        if (!a.count(row)) out += "- " + row + "\n";
    return out.substr(0, 4000);
}

class SyncEditTest : public SyncFixture {
protected:
    Database fresh_index(const std::string& name) {
        auto opened = open_database(m_temp / (name + ".db"), 4);
        // A function that returns a value cannot use a fatal assertion, so it throws, and the test
        // framework reports the exception as a failure.
        if (!opened.ok()) throw std::runtime_error(opened.error().to_string());
        Database fresh = std::move(opened).release_value();
        std::vector<PageToEmbed> ignored;
        // The same kind of context as the tested index gets, so both read the vault alike. The
        // pages to embed go to a local list and do not mix with the fixture's.
        auto synced = sync_vault(context(false), *fresh.handle(), ignored);
        EXPECT_TRUE(synced.ok());
        return fresh;
    }
};

TEST_F(SyncEditTest, EditedNotesLeaveTheIndexAFreshIndexOfTheFilesHas) {
    for (int n = 0; n < 6; ++n) write("note-" + std::to_string(n) + ".md", note_text(n, 0));
    sync(false);

    struct Step {
        const char* name;
        bool changed_paths;  // the watcher's run, else a full run
        std::vector<int> edited;
        int removed;  // -1: none
    };
    int version = 0;
    // The steps build on each other. Removing note 5 in the third also affects the unedited note
    // 4, whose link to "Page 5" must lose its target just as in a fresh index.
    for (const Step& step : {Step{"one note, watcher", true, {2}, -1}, Step{"two notes, full run", false, {0, 4}, -1},
                             Step{"edits and a removal, watcher", true, {1, 3}, 5},
                             Step{"the same note again, watcher", true, {3}, -1}}) {
        SCOPED_TRACE(step.name);
        // Raised at every step, so an edited note never gets text it had before.
        ++version;
        std::set<fs::path> paths;
        for (int n : step.edited) {
            write("note-" + std::to_string(n) + ".md", note_text(n, version));
            paths.insert(note("note-" + std::to_string(n) + ".md"));
        }
        if (step.removed >= 0) {
            fs::remove(note("note-" + std::to_string(step.removed) + ".md"));
            // The watcher's run is told only of these paths, so the deleted file has to be named
            // as well.
            paths.insert(note("note-" + std::to_string(step.removed) + ".md"));
        }
        if (step.changed_paths) {
            SyncResult result;
            auto outcome = sync_changed_notes(context(false), db(), paths, result, m_to_embed);
            ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
            EXPECT_EQ(outcome.value(), ChangedNotesOutcome::Synced);
            EXPECT_EQ(summary(result), "added 0 updated " + std::to_string(step.edited.size()) + " removed " +
                                           std::to_string(step.removed >= 0 ? 1 : 0));
        } else {
            // The one full-run step removes nothing, hence the fixed 0.
            EXPECT_EQ(summary(sync(false)), "added 0 updated " + std::to_string(step.edited.size()) + " removed 0");
        }
        Database fresh = fresh_index(std::string("fresh-") + std::to_string(version));
        // Comparing the difference with an empty string makes a failure print the rows that
        // differ.
        EXPECT_EQ(differences(content_image(database()), content_image(fresh)), "");
        expect_healthy(database());
    }
}

}  // namespace
}  // namespace halvo::testing
