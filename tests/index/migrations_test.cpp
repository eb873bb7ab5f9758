/*
 * Checks what the migrated schema does by itself and what opening an index repairs. Some tests
 * delete a parent row and look at what went with it. Others write rows with plain SQL, or make a
 * file look as an older or foreign program left it, then open it again: that open fills the title
 * keys and resolves the links by them. Connections are scoped so that one is gone before the next
 * open, and most tests end with expect_healthy on the result.
 */
#include "index/migrations.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "index/index_fixtures.h"
#include "index/open_database.h"
#include "index/title_keys.h"
#include "support/test_support.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using testing::expect_healthy;
using testing::query_column;
using testing::query_integer;
using testing::TempDir;

// Gives the detail column (index 3) of EXPLAIN QUERY PLAN, one line per plan step. The statement
// is planned but not run, so a ?1 in it needs no value.
std::string plan(Database& db, const std::string& sql) {
    std::string out;
    auto statement = db.prepare("EXPLAIN QUERY PLAN " + sql);
    EXPECT_TRUE(statement.ok()) << statement.error().to_string();
    if (!statement.ok()) return out;
    while (*statement->step()) out += *statement->text(3) + "\n";
    return out;
}

// Two pages link to each other, and pg_a has a block below a block. Deleting the single row pg_a
// must therefore reach blk_a2 two levels down, and its link, property and file row, while pg_b
// keeps its own.
TEST(Migrations, PageDeletionCascades) {
    TempDir dir;
    ASSERT_OK_AND_ASSIGN(Database db, open_database(dir / "index.db", 4));
    ASSERT_OK(db.execute(R"sql(
        INSERT INTO blocks(id,page_id,content,block_type,is_page) VALUES ('pg_a','pg_a','Alpha','page',1);
        INSERT INTO blocks(id,page_id,parent_id,content) VALUES ('blk_a1','pg_a','pg_a','heading');
        INSERT INTO blocks(id,page_id,parent_id,content) VALUES ('blk_a2','pg_a','blk_a1','child');
        INSERT INTO blocks(id,page_id,content,block_type,is_page) VALUES ('pg_b','pg_b','Beta','page',1);
        INSERT INTO blocks(id,page_id,parent_id,content) VALUES ('blk_b1','pg_b','pg_b','see alpha');
        INSERT INTO links(source_block_id,target_block_id,target_title) VALUES ('blk_a2','pg_b','Beta');
        INSERT INTO links(source_block_id,target_block_id,target_title) VALUES ('blk_b1','pg_a','Alpha');
        INSERT INTO properties(block_id,key,value) VALUES ('pg_a','type','note');
        INSERT INTO files(file_path,page_id,content_hash) VALUES ('/v/a.md','pg_a','h1');
        INSERT INTO files(file_path,page_id,content_hash) VALUES ('/v/b.md','pg_b','h2');
    )sql"));
    ASSERT_OK(db.execute("DELETE FROM blocks WHERE id='pg_a';"));

    EXPECT_EQ(query_column(db, "SELECT id FROM blocks ORDER BY id"), (std::vector<std::string>{"blk_b1", "pg_b"}));
    // The two directions differ: a link out of the deleted page goes with its source block, while
    // a link into it stays with a NULL target and its title, so it can be resolved again.
    EXPECT_EQ(query_column(db, "SELECT source_block_id || ':' || ifnull(target_block_id,'NULL') FROM links"),
              std::vector<std::string>{"blk_b1:NULL"});
    EXPECT_EQ(query_integer(db, "SELECT COUNT(*) FROM properties"), 0);
    EXPECT_EQ(query_column(db, "SELECT file_path FROM files"), std::vector<std::string>{"/v/b.md"});
    // The full-text index followed the deletions.
    EXPECT_EQ(query_integer(db, "SELECT COUNT(*) FROM blocks_fts WHERE blocks_fts MATCH 'child'"), 0);
    // Two rows held the word, the page "Alpha" and the block "see alpha"; the one left belongs to
    // pg_b.
    EXPECT_EQ(query_integer(db, "SELECT COUNT(*) FROM blocks_fts WHERE blocks_fts MATCH 'alpha'"), 1);
    expect_healthy(db);
}

TEST(Migrations, AttachmentAndSessionCascades) {
    TempDir dir;
    ASSERT_OK_AND_ASSIGN(Database db, open_database(dir / "index.db", 4));
    ASSERT_OK(db.execute(R"sql(
        INSERT INTO attachments(id,file_path,original_name,mime_type,file_hash,file_size,extracted_text)
            VALUES ('att_1','a/x.pdf','x.pdf','application/pdf','h',3,'quarterly report');
        INSERT INTO attachment_note_links(attachment_id,note_path) VALUES ('att_1','n.md');
        INSERT INTO attachment_segments(id,attachment_id,ordinal,label,locator,content)
            VALUES ('seg_1','att_1',0,'page 1','p1','revenue grew');
        INSERT INTO attachment_extractions(id,attachment_id) VALUES ('ext_1','att_1');
        INSERT INTO ai_sessions(halvo_session_id,provider_kind) VALUES ('s1','agent');
        INSERT INTO ai_runs(run_id,halvo_session_id,provider_kind,status) VALUES ('r1','s1','agent','running');
    )sql"));
    // One match before the deletion shows that the text was indexed at all; without it the zero
    // further down would prove nothing.
    EXPECT_EQ(query_integer(db, "SELECT COUNT(*) FROM attachments_fts WHERE attachments_fts MATCH 'quarterly'"), 1);
    EXPECT_EQ(query_integer(db, "SELECT COUNT(*) FROM attachment_segments_fts WHERE attachment_segments_fts MATCH 'revenue'"), 1);

    ASSERT_OK(db.execute("DELETE FROM attachments WHERE id='att_1'; DELETE FROM ai_sessions WHERE halvo_session_id='s1';"));
    for (const char* table : {"attachment_note_links", "attachment_segments", "attachment_extractions", "ai_runs"}) {
        SCOPED_TRACE(table);
        EXPECT_EQ(query_integer(db, std::string("SELECT COUNT(*) FROM ") + table), 0);
    }
    // Only the attachment was deleted by name. The segment went as a consequence, and the
    // full-text index has to follow such a deletion too.
    EXPECT_EQ(query_integer(db, "SELECT COUNT(*) FROM attachment_segments_fts WHERE attachment_segments_fts MATCH 'revenue'"), 0);
    expect_healthy(db);
}

TEST(Migrations, VectorTableStoresItsWidthOnly) {
    TempDir dir;
    ASSERT_OK_AND_ASSIGN(Database db, open_database(dir / "index.db", 2));
    auto insert = [&](std::vector<uint8_t> blob) -> Result<void> {
        auto statement = TRY(db.prepare("INSERT INTO blocks_vec(block_id, embedding) VALUES (?1, ?2)"));
        // The braces are evaluated left to right, so blob.size() is read before the blob is moved.
        // It also gives the two calls different ids, pg_8 and pg_12, so a refusal cannot come from
        // a duplicate.
        TRY(statement.bind_all({std::string("pg_") + std::to_string(blob.size()), std::move(blob)}));
        return statement.run();
    };
    // Two floats of four bytes make 8 bytes, the width this file was opened with; 12 bytes would
    // be three floats and must be refused.
    EXPECT_OK(insert(std::vector<uint8_t>(8, 0)));
    EXPECT_FALSE(insert(std::vector<uint8_t>(12, 0)).ok());
}

// Index names end in the version of the key rules, as in idx_blocks_title_key_u1_0 further down.
// Taking the current version from the code keeps these tests valid when it changes.
std::string title_index(std::string_view prefix) { return std::string(prefix) + title_key_version(); }

// A second connection to the file with none of our functions, as the stock shell or another
// program (an older build among them) opens it.
Database open_plain(const fs::path& path) {
    sqlite3* handle = nullptr;
    // Without SQLITE_OPEN_CREATE a wrong path fails here instead of leaving a new, empty file to
    // test.
    const int rc = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr);
    Database db(handle, 4);
    EXPECT_EQ(rc, SQLITE_OK);
    EXPECT_OK(db.execute("PRAGMA foreign_keys=ON;"));
    return db;
}

TEST(Migrations, TitleLookupsUseTheirIndexes) {
    TempDir dir;
    ASSERT_OK_AND_ASSIGN(Database db, open_database(dir / "index.db", 4));
    const std::string page_key = title_index("idx_blocks_title_key_");
    // Link resolution, the maintenance scan's broken-link test, a title lookup, the unresolved
    // half of the backlinks, and what every open asks to find rows without keys.
    struct Case {
        std::string sql;
        std::string index;
    };
    // Each statement is paired with the index its plan must name. In the second only the inner
    // lookup of a page by key is meant; the outer pass over links has no index asked of it.
    const Case cases[] = {
        {"UPDATE links SET target_block_id=( SELECT id FROM blocks WHERE is_page=1 AND "
         "blocks.title_key=links.target_key LIMIT 1 ) WHERE target_block_id IS NULL AND "
         "link_type IN ('wiki-link','block-ref') AND target_key=?1",
         page_key},
        {"SELECT l.target_title FROM links l WHERE l.target_block_id IS NULL AND NOT EXISTS "
         "( SELECT 1 FROM blocks target WHERE target.is_page=1 AND target.title_key=l.target_key )",
         page_key},
        {"SELECT id FROM blocks WHERE is_page=1 AND title_folded=?1", title_index("idx_blocks_title_folded_")},
        {"SELECT source_block_id FROM links WHERE target_block_id IS NULL AND target_key=?1",
         title_index("idx_links_target_key_")},
        {"SELECT 1 FROM blocks WHERE is_page=1 AND title_key IS NULL", page_key},
        {"SELECT 1 FROM blocks WHERE is_page=1 AND title_folded IS NULL", title_index("idx_blocks_title_folded_")},
        {"SELECT 1 FROM links WHERE target_key IS NULL", "idx_links_key_missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        // SQLite writes either "USING INDEX name" or "USING COVERING INDEX name", and the searched
        // text occurs in both. The version suffix is part of the name, so an index of other keys
        // does not satisfy this.
        EXPECT_NE(plan(db, c.sql).find("INDEX " + c.index), std::string::npos) << plan(db, c.sql);
    }

    // The page's key is "project plan a": trimmed, lowered, with '-' and '_' turned into blanks.
    // The first link gives the same key. In the second, one pass that halves pairs of blanks makes
    // "project plan  a", still with two blanks before the a. The third has the right key but is a
    // tag. The fourth is cut at '#' and matches again.
    ASSERT_OK(db.execute(R"sql(
        INSERT INTO blocks(id,page_id,content,block_type,is_page) VALUES ('pg_1','pg_1',' Project-Plan_A ','page',1);
        INSERT INTO blocks(id,page_id,parent_id,content) VALUES ('blk_1','pg_1','pg_1','Project Plan A');
        INSERT INTO links(source_block_id,target_title) VALUES ('blk_1','project plan a');
        INSERT INTO links(source_block_id,target_title) VALUES ('blk_1','project  plan   a');
        INSERT INTO links(source_block_id,target_title,link_type) VALUES ('blk_1','project plan a','tag');
        INSERT INTO links(source_block_id,target_title) VALUES ('blk_1','PROJECT PLAN A#Goals');
    )sql"));
    // Rows written without keys, as another program writes them, get theirs at the next open.
    ASSERT_OK_AND_ASSIGN(db, open_database(dir / "index.db", 4));
    // Links are matched by comparing keys, and in SQL a NULL key equals nothing, so this has to
    // come after the open that filled them.
    ASSERT_OK(db.execute(resolve_dangling_links_sql()));
    // Only page rows match (not the block with the same text); three blanks become two, which
    // matches nothing; tags are never resolved; a heading is no part of the title.
    EXPECT_EQ(query_column(db, "SELECT ifnull(target_block_id,'NULL') FROM links ORDER BY rowid"),
              (std::vector<std::string>{"pg_1", "NULL", "NULL", "pg_1"}));
}

TEST(Migrations, LookupIndexIsAddedToExistingFiles) {
    TempDir dir;
    fs::path path = dir / "index.db";
    const std::string page_key = title_index("idx_blocks_title_key_");
    {
        // The row is written at version 10, before the title indexes exist. Opening then has to
        // apply step 11 and also give keys to a row that was already there: 'A' gets "a" for both.
        ASSERT_OK_AND_ASSIGN(Database db, testing::database_at_version(path, 10, 4));
        ASSERT_OK(db.execute("INSERT INTO blocks(id,page_id,content,is_page) VALUES ('pg_1','pg_1','A','1');"));
        EXPECT_EQ(query_integer(db, "SELECT COUNT(*) FROM sqlite_master WHERE name='" + page_key + "'"), 0);
    }
    ASSERT_OK_AND_ASSIGN(Database db, open_database(path, 4));
    EXPECT_EQ(query_integer(db, "SELECT COUNT(*) FROM sqlite_master WHERE name='" + page_key + "'"), 1);
    EXPECT_EQ(query_integer(db, "SELECT MAX(version) FROM schema_version"), 11);
    EXPECT_EQ(query_column(db, "SELECT title_key || '|' || title_folded FROM blocks"), std::vector<std::string>{"a|a"});
    expect_healthy(db);
}

// The rows of the tables no sync brings back, as text: what taking an index over must keep.
std::vector<std::string> kept_rows(Database& db) {
    std::vector<std::string> out;
    // In SQL, joining NULL to text gives NULL for the whole row, which would hide the other
    // columns; ifnull puts '-' in its place so that a change in them still shows.
    for (const char* sql : {"SELECT halvo_session_id || provider_kind || created_at FROM ai_sessions",
                            "SELECT run_id || status || ifnull(user_prompt,'-') FROM ai_runs",
                            "SELECT id || file_path || ifnull(extracted_text,'-') FROM attachments",
                            "SELECT id || attachment_id || ifnull(summary,'-') FROM attachment_extractions",
                            "SELECT id || content FROM attachment_segments"}) {
        auto rows = query_column(db, sql);
        out.insert(out.end(), rows.begin(), rows.end());
    }
    return out;
}

// Files earlier builds indexed: their title indexes were built on expressions (ASCII-only keys,
// or our own functions, which no other program has), or on keys of another Unicode version; their
// links were resolved by those keys. Each is taken over at open: the keys filled, the links
// resolved again, the other tables left as they were, and the file readable without our functions.
TEST(Migrations, TitleIndexesOfOtherKeysGoAndTheirLinksResolveAgain) {
    // Listed alphabetically, because they are compared with names read in ORDER BY name.
    const std::vector<std::string> current = {title_index("idx_blocks_title_folded_"),
                                              title_index("idx_blocks_title_key_"),
                                              title_index("idx_links_target_key_")};
    struct Case {
        const char* name;
        const char* indexes;  // made in place of the current ones
        const char* keys;     // then run on the rows: keys of another version, say
    };
    // The old indexes differ in how they can be recognized: by name, by a function in their SQL,
    // or by the version in their suffix. links_by_key and the view page_titles have names outside
    // the usual pattern, and the former also spells its function in capitals with a blank before
    // the parenthesis, so a search for names or for one spelling would miss it.
    const Case cases[] = {
        {"ascii expressions",
         R"sql(
            CREATE INDEX idx_blocks_page_title_normalized ON blocks(replace(replace(replace(lower(trim(content)), '-', ' '), '_', ' '), '  ', ' ')) WHERE is_page = 1;
            CREATE INDEX idx_blocks_page_title_lower ON blocks(lower(content)) WHERE is_page = 1;
            CREATE INDEX idx_links_unresolved_target_normalized ON links(replace(replace(replace(lower(trim(target_title)), '-', ' '), '_', ' '), '  ', ' ')) WHERE target_block_id IS NULL;
            CREATE INDEX idx_blocks_page_title_key_u1_0 ON blocks(content) WHERE is_page = 1;
         )sql",
         ""},
        {"our functions",
         R"sql(
            CREATE INDEX idx_blocks_page_title_key_u15_0 ON blocks(halvo_title_key(content)) WHERE is_page = 1;
            CREATE INDEX idx_blocks_page_title_folded_u15_0 ON blocks(halvo_folded_title(content)) WHERE is_page = 1;
            CREATE INDEX idx_links_unresolved_target_key_u15_0 ON links(halvo_link_target_key(target_title)) WHERE target_block_id IS NULL;
            CREATE INDEX links_by_key ON links(HALVO_LINK_TARGET_KEY (target_title));
            CREATE VIEW page_titles AS SELECT halvo_title_key(content) AS title FROM blocks WHERE is_page = 1;
         )sql",
         ""},
        {"keys of another version",
         R"sql(
            CREATE INDEX idx_blocks_title_key_u1_0 ON blocks(title_key) WHERE is_page = 1;
            CREATE INDEX idx_blocks_title_folded_u1_0 ON blocks(title_folded) WHERE is_page = 1;
            CREATE INDEX idx_links_target_key_u1_0 ON links(target_key) WHERE target_block_id IS NULL;
         )sql",
         "UPDATE blocks SET title_key=lower(content), title_folded=lower(content) WHERE is_page=1;"
         "UPDATE links SET target_key=lower(target_title);"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::path path = dir / "index.db";
        std::vector<std::string> kept;
        {
            ASSERT_OK_AND_ASSIGN(Database db, open_database(path, 4));
            // A file of the older kind would not have the current indexes, so they go before the
            // old ones are made.
            for (const auto& name : current) ASSERT_OK(db.execute("DROP INDEX \"" + name + "\""));
            ASSERT_OK(db.execute(c.indexes));
            // The first six links are each a different state. Two are unresolved although their
            // page exists, 'C#' points to pg_csharp although its key is cut to "c",
            // 'linux_commands' is already right, 'Nowhere' has no page, and the tag must stay
            // unresolved even though a page Index exists. They take rowids 1 to 6, which the
            // queries below rely on.
            ASSERT_OK(db.execute(R"sql(
                INSERT INTO blocks(id,page_id,content,block_type,is_page) VALUES ('pg_tea','pg_tea','Заметки О Чае','page',1);
                INSERT INTO blocks(id,page_id,content,block_type,is_page) VALUES ('pg_cmd','pg_cmd','Linux Commands','page',1);
                INSERT INTO blocks(id,page_id,content,block_type,is_page) VALUES ('pg_c','pg_c','C','page',1);
                INSERT INTO blocks(id,page_id,content,block_type,is_page) VALUES ('pg_csharp','pg_csharp','C#','page',1);
                INSERT INTO blocks(id,page_id,content,block_type,is_page) VALUES ('pg_index','pg_index','Index','page',1);
                INSERT INTO links(source_block_id,target_block_id,target_title) VALUES ('pg_index',NULL,'Заметки о чае');
                INSERT INTO links(source_block_id,target_block_id,target_title) VALUES ('pg_index',NULL,'Linux Commands#Files');
                INSERT INTO links(source_block_id,target_block_id,target_title) VALUES ('pg_index','pg_csharp','C#');
                INSERT INTO links(source_block_id,target_block_id,target_title) VALUES ('pg_index','pg_cmd','linux_commands');
                INSERT INTO links(source_block_id,target_block_id,target_title) VALUES ('pg_index',NULL,'Nowhere');
                INSERT INTO links(source_block_id,target_block_id,target_title,link_type) VALUES ('pg_index',NULL,'index','tag');
                INSERT INTO ai_sessions(halvo_session_id,provider_kind) VALUES ('s1','agent');
                INSERT INTO ai_runs(run_id,halvo_session_id,provider_kind,status,user_prompt) VALUES ('r1','s1','agent','done','Чай?');
                INSERT INTO attachments(id,file_path,original_name,mime_type,file_hash,file_size,extracted_text)
                    VALUES ('att_1','a/x.pdf','x.pdf','application/pdf','h',3,'quarterly report');
                INSERT INTO attachment_segments(id,attachment_id,ordinal,label,locator,content)
                    VALUES ('seg_1','att_1',0,'page 1','p1','revenue grew');
                INSERT INTO attachment_extractions(id,attachment_id,summary) VALUES ('ext_1','att_1','a report');
            )sql"));
            // Enough links across enough pages that letting them go in one transaction would journal
            // more than SQLite holds in memory.
            ASSERT_OK(db.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<20000) "
                                 "INSERT INTO links(source_block_id,target_block_id,target_title) "
                                 "SELECT 'pg_index','pg_csharp','C#' || printf('%.300c', 'x') || i FROM n"));
            // Comes after the inserts, since the UPDATEs need rows to work on. SQLite's own
            // lower() changes ASCII letters only, so 'Заметки О Чае' keeps its capitals in these
            // keys, unlike in the current ones.
            ASSERT_OK(db.execute(c.keys));
            kept = kept_rows(db);
        }
        ASSERT_OK_AND_ASSIGN(Database db, open_database(path, 4));
        // The patterns cover old and new names alike, so a leftover would appear as an extra
        // entry. idx_links_key_missing stays out because its name has no "target" in it.
        EXPECT_EQ(query_column(db, "SELECT name FROM sqlite_master WHERE type='index' AND (name LIKE 'idx_blocks_%title%' "
                                   "OR name LIKE 'idx_links_%target%key%') ORDER BY name"),
                  current);
        EXPECT_EQ(query_integer(db, "SELECT COUNT(*) FROM sqlite_master WHERE instr(sql,'halvo_title_key(') OR "
                                    "instr(sql,'halvo_folded_title(') OR instr(sql,'halvo_link_target_key(')"),
                  0);
        // The added titles all start with "C#", so their keys are cut to "c" and they must move
        // from pg_csharp to pg_c. A link left unresolved would add a "NULL" row, and one left
        // behind a second group.
        EXPECT_EQ(query_column(db, "SELECT target_block_id || ' ' || count(*) FROM links WHERE rowid>6 GROUP BY target_block_id"),
                  std::vector<std::string>{"pg_c 20000"});
        // This pairs each of the six links with its new target and key. 'C#' shows that an
        // existing target is not kept when the current key leads to another page, and
        // 'linux_commands' that a correct one comes out the same.
        EXPECT_EQ(query_column(db, "SELECT target_title || ' -> ' || ifnull(target_block_id,'NULL') || ' ' || target_key "
                                   "FROM links WHERE rowid<=6 ORDER BY rowid"),
                  (std::vector<std::string>{"Заметки о чае -> pg_tea заметки о чае",
                                            "Linux Commands#Files -> pg_cmd linux commands", "C# -> pg_c c",
                                            "linux_commands -> pg_cmd linux commands", "Nowhere -> NULL nowhere",
                                            "index -> NULL index"}));
        EXPECT_EQ(query_column(db, "SELECT title_key || '|' || title_folded FROM blocks WHERE id='pg_tea'"),
                  std::vector<std::string>{"заметки о чае|заметки о чае"});
        EXPECT_EQ(kept_rows(db), kept);
        // Its second connection knows none of the halvo functions, so the check also covers
        // whether the file can be read once those indexes and the view are gone.
        expect_healthy(db);
    }
}

// What another program may do to an index the program wrote (the stock shell, a script, an older
// build): every statement runs without our functions, and the next open makes the keys true
// again, so no row is found by a title it no longer has.
TEST(Migrations, RowsAnotherProgramWroteGetTheirKeysAtTheNextOpen) {
    struct Case {
        const char* name;
        const char* statement;
        std::vector<std::string> pages;  // id|title_key|title_folded after the next open
        std::vector<std::string> links;  // target_title -> page, target_key
    };
    const std::vector<std::string> untouched_pages = {"pg_index|index|index", "pg_tea|заметки о чае|заметки о чае"};
    const std::vector<std::string> untouched_links = {"Заметки о чае -> pg_tea заметки о чае", "Nowhere -> NULL nowhere"};
    // A changed title must take its link away: nothing is called 'Заметки о чае' any more, so that
    // target becomes NULL. A new page works the other way, and 'NOWHERE' picks up the older link
    // 'Nowhere'. When blk_1 becomes a page its key is "nowhere at all", which is not "nowhere", so
    // that link stays open. Rewriting the same text or clearing the keys must end where it began.
    const Case cases[] = {
        {"a title written again as it was", "UPDATE blocks SET content=content WHERE is_page=1", untouched_pages,
         untouched_links},
        {"a link written again as it was", "UPDATE links SET target_title=target_title", untouched_pages,
         untouched_links},
        {"a title changed",
         "UPDATE blocks SET content='Чайные Записи' WHERE id='pg_tea'",
         {"pg_index|index|index", "pg_tea|чайные записи|чайные записи"},
         {"Заметки о чае -> NULL заметки о чае", "Nowhere -> NULL nowhere"}},
        {"a link's target changed",
         "UPDATE links SET target_title='INDEX' WHERE target_title='Nowhere'",
         untouched_pages,
         {"Заметки о чае -> pg_tea заметки о чае", "INDEX -> pg_index index"}},
        {"a page and a link added",
         "INSERT INTO blocks(id,page_id,content,block_type,is_page) VALUES ('pg_new','pg_new','NOWHERE','page',1);"
         "INSERT INTO links(source_block_id,target_title) VALUES ('pg_new','ЗАМЕТКИ О ЧАЕ#Сорта')",
         {"pg_index|index|index", "pg_new|nowhere|nowhere", "pg_tea|заметки о чае|заметки о чае"},
         {"Заметки о чае -> pg_tea заметки о чае", "Nowhere -> pg_new nowhere",
          "ЗАМЕТКИ О ЧАЕ#Сорта -> pg_tea заметки о чае"}},
        {"keys cleared", "UPDATE blocks SET title_key=NULL; UPDATE links SET target_key=NULL", untouched_pages,
         untouched_links},
        {"a block made a page",
         "UPDATE blocks SET is_page=1 WHERE id='blk_1'",
         {"blk_1|nowhere at all|nowhere at all", "pg_index|index|index", "pg_tea|заметки о чае|заметки о чае"},
         untouched_links},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path path = dir / "index.db";
        {
            // These rows are written without keys; the separate open after this block fills them,
            // so that the foreign program starts from a complete index.
            ASSERT_OK_AND_ASSIGN(Database db, open_database(path, 4));
            ASSERT_OK(db.execute(R"sql(
                INSERT INTO blocks(id,page_id,content,block_type,is_page) VALUES ('pg_tea','pg_tea','Заметки О Чае','page',1);
                INSERT INTO blocks(id,page_id,content,block_type,is_page) VALUES ('pg_index','pg_index','Index','page',1);
                INSERT INTO blocks(id,page_id,parent_id,content) VALUES ('blk_1','pg_index','pg_index','Nowhere at all');
                INSERT INTO links(source_block_id,target_title) VALUES ('blk_1','Заметки о чае');
                INSERT INTO links(source_block_id,target_title) VALUES ('blk_1','Nowhere');
            )sql"));
        }
        ASSERT_OK(open_database(path, 4));  // fills the keys, resolves the first link
        {
            Database plain = open_plain(path);
            // Runs on the connection without our functions, so it would fail if an index or
            // trigger it sets off called one of them.
            ASSERT_OK(plain.execute(c.statement));
            EXPECT_EQ(query_column(plain, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
            // VACUUM rebuilds the whole file, tables and indexes included, so this too has to work
            // without our functions.
            ASSERT_OK(plain.execute("VACUUM"));
        }
        ASSERT_OK_AND_ASSIGN(Database db, open_database(path, 4));
        // Read in id order, which is why each case lists its pages sorted by id and not in the
        // order they were added.
        EXPECT_EQ(query_column(db, "SELECT id || '|' || title_key || '|' || title_folded FROM blocks "
                                   "WHERE is_page=1 ORDER BY id"),
                  c.pages);
        EXPECT_EQ(query_column(db, "SELECT target_title || ' -> ' || ifnull(target_block_id,'NULL') || ' ' || "
                                   "target_key FROM links ORDER BY rowid"),
                  c.links);
        expect_healthy(db);
    }
}

TEST(Migrations, SchemaProbes) {
    TempDir dir;
    ASSERT_OK_AND_ASSIGN(Database db, open_database(dir / "index.db", 4));
    struct Case { const char* table; const char* column; bool want; };
    // SQLite ignores case in column names, but the probe does not, so "Content" is not found. An
    // unknown table answers false instead of failing, and a name containing SQL is just another
    // unknown table.
    const Case cases[] = {
        {"blocks", "content", true},
        {"blocks", "Content", false},  // exact match only
        {"blocks", "missing", false},
        {"no_such_table", "id", false},
        {"blocks\"); DROP TABLE files; --", "id", false},  // a name, never SQL
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        ASSERT_OK_AND_ASSIGN(bool exists, column_exists(db, c.table, c.column));
        EXPECT_EQ(exists, c.want);
    }
    ASSERT_OK_AND_ASSIGN(bool files, table_exists(db, "files"));
    EXPECT_TRUE(files);
    // sqlite_master lists indexes beside tables, so finding the name there is not enough to call
    // it a table.
    ASSERT_OK_AND_ASSIGN(bool index_is_no_table, table_exists(db, "idx_blocks_page_id"));
    EXPECT_FALSE(index_is_no_table);
    // The newest step, the same number that LookupIndexIsAddedToExistingFiles expects; a further
    // step in the ladder changes both.
    EXPECT_EQ(read_schema_version(db), 11u);
}

}  // namespace
}  // namespace halvo
