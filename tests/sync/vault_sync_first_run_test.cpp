// A run into an empty index builds everything in one transaction with its indexes dropped and built
// again; it must leave the very database a run that writes as any other run does leaves, and a
// crash in the middle must leave a healthy index that the next run fills.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "index/index_fixtures.h"
#include "index/open_database.h"
#include "sync/sync_fixture.h"

namespace halvo::testing {
namespace {

namespace fs = std::filesystem;

// Pages with links among them (resolved, unresolved, to a title two pages share), tags, block
// references, properties, nested blocks and code.
void write_fixture_vault(const fs::path& vault, int notes) {
    for (int n = 0; n < notes; ++n) {
        std::string text = "---\ntitle: Page " + std::to_string(n % (notes - 3)) + "\ntags: [t" +
                           std::to_string(n % 3) + "]\nrating: " + std::to_string(n % 5) + "\n---\n\n";
        text += "# Heading " + std::to_string(n) + "\n\nParagraph mentions [[Page " + std::to_string((n + 1) % notes) +
                "]] and [[page-" + std::to_string((n + 7) % notes) + "]] and [[Nowhere " + std::to_string(n % 4) +
                "]] #topic" + std::to_string(n % 4) + "\n\n";
        text += "- [ ] task " + std::to_string(n) + " ((missing-ref))\n  - nested detail of walking cats\n\n";
        text += "```\ncode #include [[Not A Link]]\n```\n\nClosing words about running dogs " + std::to_string(n) + "\n";
        write_file(vault / ("folder-" + std::to_string(n % 5)) / ("note-" + std::to_string(n) + ".md"), text);
    }
}

// Each table's rows in rowid order, block ids replaced by the rowid of their block (ids are drawn
// at random), plus what else must match: schema, full-text term positions, search results with
// their scores, counts.
std::vector<std::string> database_image(Database& db) {
    std::map<std::string, std::string> ids;
    for (const auto& row : query_column(db, "SELECT id || ' ' || rowid FROM blocks")) {
        const auto space = row.rfind(' ');
        ids[row.substr(0, space)] = "#" + row.substr(space + 1);
    }
    const auto mapped = [&](std::string row) {
        // Ids are the only words of these shapes; every field is separated by '|'.
        std::string out;
        size_t start = 0;
        while (start <= row.size()) {
            size_t end = row.find('|', start);
            if (end == std::string::npos) end = row.size();
            const std::string field = row.substr(start, end - start);
            auto found = ids.find(field);
            out += (start ? "|" : "") + (found != ids.end() ? found->second : field);
            start = end + 1;
        }
        return out;
    };
    std::vector<std::string> image;
    const auto add = [&](const std::string& tag, const std::string& sql) {
        for (const auto& row : query_column(db, sql)) image.push_back(tag + mapped(row));
    };
    add("count ", "SELECT (SELECT count(*) FROM blocks) || '|' || (SELECT count(*) FROM links) || '|' || "
                  "(SELECT count(*) FROM properties) || '|' || (SELECT count(*) FROM files) || '|' || "
                  "(SELECT count(*) FROM blocks_fts)");
    add("schema ", "SELECT type || '|' || name || '|' || tbl_name || '|' || ifnull(sql, '') FROM sqlite_master "
                   "ORDER BY type, name");
    add("block ", "SELECT rowid || '|' || id || '|' || page_id || '|' || ifnull(parent_id, 'NULL') || '|' || content "
                  "|| '|' || content_hash || '|' || block_type || '|' || depth || '|' || position || '|' || is_page "
                  "FROM blocks ORDER BY rowid");
    add("link ", "SELECT rowid || '|' || source_block_id || '|' || ifnull(target_block_id, 'NULL') || '|' || "
                 "target_title || '|' || link_type || '|' || position FROM links ORDER BY rowid");
    add("property ", "SELECT block_id || '|' || key || '|' || value || '|' || value_type FROM properties "
                     "ORDER BY rowid");
    add("file ", "SELECT file_path || '|' || page_id || '|' || content_hash FROM files ORDER BY file_path");
    // The full-text table's own settings, which a run may change only for a while.
    add("fts setting ", "SELECT k || '|' || v FROM blocks_fts_config ORDER BY k");
    (void)db.execute("CREATE VIRTUAL TABLE IF NOT EXISTS temp.terms USING fts5vocab(main, blocks_fts, instance)");
    add("term ", "SELECT term || '|' || doc || '|' || offset FROM temp.terms ORDER BY term, doc, offset");
    (void)db.execute("DROP TABLE temp.terms");
    for (const char* query : {"page", "walking", "dogs OR cats", "heading", "task", "topic1"}) {
        add(std::string("search ") + query + " ",
            std::string("SELECT rowid || '|' || printf('%.12g', bm25(blocks_fts)) FROM blocks_fts WHERE blocks_fts "
                        "MATCH '") + query + "' ORDER BY rank, rowid");
    }
    return image;
}

// The rows only one side has, one per line.
std::string differences(const std::vector<std::string>& got, const std::vector<std::string>& want) {
    std::string out;
    for (size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
        const std::string a = i < got.size() ? got[i] : "(none)";
        const std::string b = i < want.size() ? want[i] : "(none)";
        if (a != b) out += "got  " + a + "\nwant " + b + "\n";
        if (out.size() > 4000) break;
    }
    return out;
}

class FirstRunTest : public ::testing::Test {
protected:
    void TearDown() override { set_empty_index_shortcuts(true); }

    Database open(const fs::path& path) {
        auto opened = open_database(path, 4);
        if (!opened.ok()) throw std::runtime_error(opened.error().to_string());
        return std::move(opened).release_value();
    }

    SyncResult run(const fs::path& vault, Database& db, bool rebuild = false) {
        VaultSyncContext context = new_vault_sync_context(vault);
        context.managed_layout = false;
        std::vector<PageToEmbed> to_embed;
        auto result = rebuild ? reindex_vault(context, *db.handle(), to_embed) : sync_vault(context, *db.handle(), to_embed);
        EXPECT_TRUE(result.ok()) << result.error().to_string();
        return result.ok() ? result.value() : SyncResult{};
    }

    // The same run without the empty-index shortcuts must build the same database, and a healthy one.
    void expect_same_as_batched(const fs::path& vault, Database& shortcut, const std::string& name, bool rebuild) {
        Database batched = open(m_temp / (name + "-batched.db"));
        set_empty_index_shortcuts(false);
        run(vault, batched, rebuild);
        set_empty_index_shortcuts(true);
        EXPECT_EQ(differences(database_image(shortcut), database_image(batched)), "");
        expect_healthy(shortcut);
    }

    TempDir m_temp;
};

TEST_F(FirstRunTest, BuildsTheDatabaseAnyOtherRunBuilds) {
    const fs::path vault = m_temp / "vault";
    write_fixture_vault(vault, 40);
    write_file(vault / "bad.md", "\xff\xfe not text");

    for (const bool rebuild : {false, true}) {
        SCOPED_TRACE(rebuild ? "rebuild" : "sync");
        const std::string name = rebuild ? "rebuild" : "sync";
        Database shortcut = open(m_temp / (name + "-shortcut.db"));
        set_empty_index_shortcuts(true);
        const SyncResult first = run(vault, shortcut, rebuild);
        EXPECT_EQ(first.added, 40u);
        ASSERT_EQ(first.errors.size(), 1u);
        EXPECT_EQ(first.errors[0].file_path, (vault / "bad.md").string());
        expect_same_as_batched(vault, shortcut, name, rebuild);
        EXPECT_GT(query_integer(shortcut, "SELECT count(*) FROM links WHERE target_block_id IS NOT NULL"), 0);
        // The next run finds nothing to do.
        const SyncResult next = run(vault, shortcut);
        EXPECT_EQ(next.added + next.updated + next.removed, 0u);
    }
}

TEST_F(FirstRunTest, LinksFindThePagesAnyOtherRunFindsWhereverTheyStandInTheWalk) {
    // Titles that only match once normalised, two pages of one title, a page titled like a block
    // reference and a tag; linked from notes before and after the pages in walk order, and from
    // the pages themselves.
    const std::vector<std::string> titles = {"\"  Spaced   Title-Here \"", "Straße_Über-ALL", "dup", "Dup", "someref",
                                             "\"-lead\"", "Caps__Under"};
    std::string links = "Links [[spaced  title here]] [[spaced title here]] [[straße über all]] [[STRASSE ÜBER ALL]] "
                        "[[DUP]] [[ dup ]] ((someref)) #dup [[ lead]] [[-lead]] [[caps  under]] [[caps under]] "
                        "[[Nowhere]]\n";
    const fs::path vault = m_temp / "vault";
    write_file(vault / "a-links.md", "# Before\n\n" + links);
    for (size_t i = 0; i < titles.size(); ++i)
        write_file(vault / ("m-" + std::to_string(i) + ".md"),
                   "---\ntitle: " + titles[i] + "\n---\n\nPage body " + std::to_string(i) + "\n\n" + links);
    write_file(vault / "z-links.md", "# After\n\n" + links);

    for (const bool rebuild : {false, true}) {
        SCOPED_TRACE(rebuild ? "rebuild" : "sync");
        const std::string name = rebuild ? "rebuild" : "sync";
        Database shortcut = open(m_temp / (name + "-shortcut.db"));
        run(vault, shortcut, rebuild);
        expect_same_as_batched(vault, shortcut, name, rebuild);
        // Each of the 9 notes resolves its links to the first "dup" page, never the tag.
        EXPECT_EQ(query_integer(shortcut, "SELECT count(*) FROM links JOIN blocks ON blocks.id=links.target_block_id "
                                          "WHERE blocks.content='dup' AND links.link_type='wiki-link'"),
                  18);
        EXPECT_EQ(query_integer(shortcut, "SELECT count(*) FROM links WHERE link_type='tag' AND target_block_id IS NOT NULL"),
                  0);
    }
}

TEST_F(FirstRunTest, ANoteThatFailsAfterItsLinksLeavesNoneOfThemBehind) {
    // The note's `files` row is refused, after its blocks and links went in; the notes after it
    // in the walk link to it and to each other.
    const fs::path vault = m_temp / "vault";
    write_fixture_vault(vault, 12);
    write_file(vault / "folder-2" / "poisoned.md",
               "---\ntitle: Page 3\n---\n\nLinks [[Page 1]] [[Page 3]] [[Nowhere 1]] #topic1 ((missing-ref))\n");
    const auto poisoned = [&](const std::string& name) {
        Database db = open(m_temp / name);
        EXPECT_TRUE(db.execute("CREATE TEMP TRIGGER poison BEFORE INSERT ON files WHEN new.file_path LIKE '%poisoned.md' "
                               "BEGIN SELECT RAISE(ABORT, 'poisoned file'); END")
                        .ok());
        return db;
    };
    Database shortcut = poisoned("shortcut.db");
    const SyncResult first = run(vault, shortcut);
    EXPECT_EQ(first.added, 12u);
    ASSERT_EQ(first.errors.size(), 1u);
    EXPECT_EQ(first.errors[0].error, "poisoned file");
    Database batched = poisoned("batched.db");
    set_empty_index_shortcuts(false);
    run(vault, batched);
    set_empty_index_shortcuts(true);
    EXPECT_EQ(differences(database_image(shortcut), database_image(batched)), "");
    expect_healthy(shortcut);
    EXPECT_EQ(query_integer(shortcut, "SELECT count(*) FROM links WHERE target_title='Nowhere 1'"), 3);
}

TEST_F(FirstRunTest, LeavesTheConnectionsSettingsAsTheyWere) {
    // The run changes temporary storage for itself and again for its index builds; whatever the
    // connection had (default, files, memory) must come back, with the cache and the journal.
    const fs::path vault = m_temp / "vault";
    write_fixture_vault(vault, 12);
    for (const int temp_store : {0, 1, 2}) {
        SCOPED_TRACE("temp_store " + std::to_string(temp_store));
        Database db = open(m_temp / ("settings-" + std::to_string(temp_store) + ".db"));
        ASSERT_TRUE(db.execute("PRAGMA temp_store=" + std::to_string(temp_store)).ok());
        const int64_t cache = query_integer(db, "PRAGMA cache_size");
        EXPECT_EQ(run(vault, db).added, 12u);
        EXPECT_EQ(query_integer(db, "PRAGMA temp_store"), temp_store);
        EXPECT_EQ(query_integer(db, "PRAGMA cache_size"), cache);
        EXPECT_EQ(query_column(db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
        EXPECT_EQ(query_integer(db, "PRAGMA synchronous"), 1);
        expect_healthy(db);
    }
}

TEST_F(FirstRunTest, AKilledFirstRunLeavesAHealthyIndexTheNextRunFills) {
    const fs::path vault = m_temp / "vault";
    write_fixture_vault(vault, 300);
    Database reference = open(m_temp / "reference.db");
    const auto began = std::chrono::steady_clock::now();
    run(vault, reference);
    const auto whole_run = std::chrono::steady_clock::now() - began;
    const auto want = index_shape(*reference.handle());

    std::mt19937 random(11);
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const fs::path path = m_temp / ("killed-" + std::to_string(round) + ".db");
        { Database created = open(path); }
        int started[2];
        ASSERT_EQ(::pipe(started), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(started[0]);
            auto opened = open_database(path, 4);
            if (!opened.ok()) ::_exit(2);
            VaultSyncContext context = new_vault_sync_context(vault);
            context.managed_layout = false;
            std::vector<PageToEmbed> to_embed;
            char tick = 1;
            if (::write(started[1], &tick, 1) != 1) ::_exit(3);
            ::_exit(sync_vault(context, *opened->handle(), to_embed).ok() ? 0 : 4);
        }
        ::close(started[1]);
        char tick = 0;
        ASSERT_EQ(::read(started[0], &tick, 1), 1);
        ::close(started[0]);
        // Kill at a random moment of the run (or at once): its length here is that of the
        // reference run.
        const auto delay = round == 0 ? whole_run * 0 : whole_run * int64_t(random() % 100) / 100;
        const auto signalled = std::chrono::steady_clock::now();
        int status = 0;
        while (::waitpid(child, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() - signalled >= delay) {
                ::kill(child, SIGKILL);
                ::waitpid(child, &status, 0);
                break;
            }
            std::this_thread::yield();
        }
        Database killed = open(path);
        expect_healthy(killed);
        const int64_t pages = query_integer(killed, "SELECT count(*) FROM files");
        EXPECT_TRUE(pages == 0 || pages == 300) << pages << " pages: a run into an empty index is one transaction";
        run(vault, killed);
        EXPECT_EQ(index_shape(*killed.handle()), want);
        expect_healthy(killed);
    }
}

}  // namespace
}  // namespace halvo::testing
