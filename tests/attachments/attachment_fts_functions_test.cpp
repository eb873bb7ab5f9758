/*
 * Holds the halvo_bm25 and halvo_snippet SQL functions to FTS5's own bm25() and snippet(), with
 * SQLite itself supplying the expected values. The fixture fills a temporary index with
 * hand-picked and generated texts. The tests on it compare scores and snippets row by row inside
 * one SELECT, then whole search results against a plain statement, then search again over freshly
 * opened connections. The generators have fixed seeds, so a failure comes back with the same data.
 * The last two tests need no database: they pass raw varint bytes to the helpers that count
 * positions and sum token sizes.
 */
#include "attachments/attachment_fts_functions.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <random>

#include <fmt/format.h>

#include "attachments/attachment_rows.h"
#include "index/fts_row_counts.h"
#include "index/open_database.h"
#include "index/sqlite_connection.h"
#include "support/test_support.h"

namespace halvo {
namespace {

using testing::TempDir;

// Words, stems of each other, letters outside ASCII, and the marks that make snippet() see a
// sentence start (a '.' or ':' followed by blanks of each kind) or not (no blank, ',' or '!').
const std::vector<std::string> k_words = {
    "docker", "container", "containers", "image", "images", "run", "running", "runs", "network", "volume",
    "the", "the", "the", "a", "of", "to", "build", "layer", "café", "naïve", "Ünïcödé", "日本語", "🙂",
    "x", "quick", "brown", "fox", "lazy", "dog", "e-mail", "v1.2", "rare"};
// Entries are drawn by index, so repeats act as weights: six of these twenty marks are a single
// blank, about 30% of the joins. Adding or removing an entry changes the generated texts.
const std::vector<std::string> k_marks = {" ", " ", " ", " ", " ", " ", ". ", ": ", ".\n", ".\t", ".\r\n", ".  ",
                                          ".", ":", ", ", "! ", " - ", "\n\n", " (", ") "};

// Plain modulo on mt19937 does not depend on the standard library, unlike
// std::uniform_int_distribution. With words == 0 the result is empty or just two blanks.
std::string generated_text(std::mt19937& random, int words) {
    std::string text;
    if (random() % 4 == 0) text += "  ";  // leading blanks before the first token
    for (int i = 0; i < words; ++i) {
        text += k_words[random() % k_words.size()];
        text += k_marks[random() % k_marks.size()];
    }
    return text;
}

class AttachmentFtsFunctionsTest : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running, so no test sees a half-filled index.
    void SetUp() override {
        auto opened = open_database(m_dir / "index.db", 8);
        ASSERT_OK(opened);
        m_db.emplace(std::move(opened).release_value());
        // The statements below name the halvo_ functions directly and could not be prepared
        // without this registration.
        ASSERT_OK_AND_ASSIGN(bool registered, ensure_attachment_fts_functions(db()));
        ASSERT_TRUE(registered);
        std::mt19937 random(7);
        // Lengths sit on both sides of two snippet sizes used below: 19, 20, 21 around 20 tokens,
        // and 64, 65 around the upper limit of 64.
        const std::vector<int> lengths = {0, 1, 3, 19, 20, 21, 40, 64, 65, 200, 1500};
        // The text with a NUL is joined from pieces because a std::string made from one literal
        // would end at the NUL.
        std::vector<std::string> texts = {
            "",
            "   ",
            "rare",
            "Intro: rare words. Then rare again.\nrare: end",
            "quick brown fox. quick brown fox. quick brown fox",
            std::string("before nul rare ") + '\0' + " after nul rare text",
            "docker docker docker docker docker docker docker docker docker docker docker docker docker docker "
            "docker docker docker docker docker docker docker docker container",
        };
        // Every ASCII character between two words, and letters outside ASCII against ASCII ones.
        std::string every_ascii;
        // Starts at 1, as the NUL has its own text above. A letter joins the words into one
        // ("rareadocker"), while a blank or a '.' stands between them.
        for (int c = 1; c < 128; ++c) every_ascii += "rare" + std::string(1, char(c)) + "docker ";
        texts.push_back(every_ascii);
        texts.push_back("rareé édocker x日本語rare rare\u00A0docker rare\u2019docker rare\u0301docker ﬁrare rare_docker "
                        "rare'docker 3.5rare ½docker Ωrare docker🙂rare");
        // Bytes that are not UTF-8: a stray continuation byte, a cut sequence.
        texts.push_back("zzinvalid \x80zzinvalid zzinvalid\xC3 zzinvalid\xE6\x97 tail. zzinvalid");
        // Ten texts are in the list already, so this makes 130 rows. The eleven lengths take
        // turns: 1500 words comes up 10 times, the others 11 times each.
        for (int i = 0; i < 120; ++i) texts.push_back(generated_text(random, lengths[size_t(i) % lengths.size()]));
        for (size_t i = 0; i < texts.size(); ++i) {
            AttachmentRow row;
            row.id = fmt::format("att_{:03}", i);
            row.file_path = fmt::format("assets/{}.pdf", i);
            // Every fifth row, 26 of 130, has "docker" in its name, which gives the original_name
            // query and the snippets of column 1 something to find.
            row.original_name = i % 5 == 0 ? "docker report.pdf" : fmt::format("file {}.pdf", i);
            row.mime_type = "application/pdf";
            row.file_hash = std::string(64, 'a');
            row.extracted_text = texts[i];
            ASSERT_OK(upsert_attachment_row(db(), row));
        }
    }
    // Valid only while m_db holds a database: after SetUp opened it and before a test resets it.
    sqlite3& db() { return *m_db->handle(); }

    // Members are destroyed in reverse order, so the database goes before the directory object its
    // file lives in. Keep m_dir first.
    TempDir m_dir;
    std::optional<Database> m_db;
};

// The byte count keeps text after a NUL, and "<null>" keeps SQL NULL apart from an empty string.
// The type is read first, before any conversion, and the braces guarantee that the text is fetched
// before its size.
std::string column_text(sqlite3_stmt* statement, int column) {
    if (sqlite3_column_type(statement, column) == SQLITE_NULL) return "<null>";
    return {reinterpret_cast<const char*>(sqlite3_column_text(statement, column)),
            size_t(sqlite3_column_bytes(statement, column))};
}

// Every matching row, side by side: bm25() and snippet() against the own functions.
TEST_F(AttachmentFtsFunctionsTest, ScoresAndSnippetsEqualFts5sOwn) {
    // The last query finds nothing: its loop body does not run and only the final SQLITE_DONE is
    // checked.
    const std::vector<std::string> queries = {
        "rare", "\"docker\"", "\"the\"", "\"the\" OR \"docker\" OR \"container\"", "run", "running OR image OR x",
        "café OR naïve OR 日本語", "\"quick brown\"", "\"quick brown\" OR fox", "NEAR(quick fox, 3)", "qu*", "contain*",
        "original_name : docker", "extracted_text : docker OR report", "docker NOT container", "\"e-mail\" OR \"v1.2\"",
        "nul OR after", "docker OR container OR image OR run OR network OR volume OR the OR build OR layer OR dog",
        "zzinvalid", "nothing_matches_this"};
    struct Arguments {
        int column;
        const char* open;
        const char* close;
        const char* ellipsis;
        int tokens;
    };
    // Column -1 lets snippet() choose the column itself. The token counts include both accepted
    // ends, 2 and 64, and empty markers and an empty ellipsis are tried too.
    const std::vector<Arguments> arguments = {
        {0, "<b>", "</b>", "\xE2\x80\xA6", 20}, {0, "[", "]", "...", 2},  {0, "[", "]", "...", 3},
        {0, "[", "]", "", 7},                   {0, "", "", "~", 64},     {1, "<", ">", "...", 3},
        {-1, "<b>", "</b>", "...", 20},         {-1, "{", "}", "..", 5},
    };
    size_t compared = 0;
    for (const auto& query : queries) {
        for (const auto& a : arguments) {
            // The markers are pasted into quoted SQL literals, so none may contain a single quote;
            // the query has quotes of its own and is bound instead. Result columns 1, 2 and 5 are
            // scores, 3 and 4 snippets, and the checks below use these numbers.
            const std::string sql = fmt::format(
                "SELECT rowid, bm25(attachments_fts), halvo_bm25(attachments_fts), "
                "snippet(attachments_fts, {0}, '{1}', '{2}', '{3}', {4}), "
                "halvo_snippet(attachments_fts, {0}, '{1}', '{2}', '{3}', {4}), "
                "halvo_bm25(attachments_fts, 'attachments_fts') "
                "FROM attachments_fts WHERE attachments_fts MATCH ?1",
                a.column, a.open, a.close, a.ellipsis, a.tokens);
            sqlite3_stmt* statement = nullptr;
            ASSERT_EQ(sqlite3_prepare_v2(&db(), sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
            sqlite3_bind_text(statement, 1, query.c_str(), -1, SQLITE_TRANSIENT);
            int rc = SQLITE_OK;
            while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
                const auto rowid = sqlite3_column_int64(statement, 0);
                // With the table's name, sizes are read in one pass when most rows match.
                for (int own : {2, 5}) {
                    // Exact equality, not nearness: a difference in the last bit could already
                    // swap two rows when sorting by score.
                    EXPECT_EQ(sqlite3_column_double(statement, 1), sqlite3_column_double(statement, own))
                        << query << " row " << rowid << " column " << own;
                }
                EXPECT_EQ(column_text(statement, 3), column_text(statement, 4))
                    << query << " row " << rowid << " tokens " << a.tokens << " column " << a.column;
                ++compared;
            }
            // The loop also ends on an error, which would otherwise look like a shorter result.
            EXPECT_EQ(rc, SQLITE_DONE) << query << ": " << sqlite3_errmsg(&db());
            sqlite3_finalize(statement);
        }
    }
    // A matching row counts once for each of the eight argument sets, so this asks for more than
    // 125 matches over all queries.
    EXPECT_GT(compared, 1000u);  // the queries do reach the rows

    // One token is where snippet() itself misbehaves (it marks the whole text); outside 2..64 the
    // own function refuses rather than guess.
    for (int tokens : {1, 0, 65}) {
        sqlite3_stmt* statement = nullptr;
        const auto sql = fmt::format("SELECT halvo_snippet(attachments_fts, 0, '[', ']', '...', {}) FROM "
                                     "attachments_fts WHERE attachments_fts MATCH 'rare'",
                                     tokens);
        ASSERT_EQ(sqlite3_prepare_v2(&db(), sql.c_str(), -1, &statement, nullptr), SQLITE_OK);
        // The count is checked when the function runs, so preparing succeeds and the first step
        // fails. That needs at least one row matching 'rare'; without one the step would return
        // SQLITE_DONE.
        EXPECT_EQ(sqlite3_step(statement), SQLITE_ERROR) << tokens;
        EXPECT_STREQ(sqlite3_errmsg(&db()), "halvo_snippet: tokens must be between 2 and 64");
        sqlite3_finalize(statement);
    }
}

// The search itself, against the statement with FTS5's own rank and snippet: same rows, order
// and snippets at every limit.
TEST_F(AttachmentFtsFunctionsTest, SearchAnswersAsTheBuiltinStatement) {
    std::mt19937 random(11);
    for (int q = 0; q < 60; ++q) {
        std::string query;
        // Queries have 1 to 10 words, six queries of each length, and a word may occur twice.
        for (int w = 0, words = 1 + q % 10; w < words; ++w) query += k_words[random() % k_words.size()] + " ";
        const auto expression = attachment_match_expression(query);
        if (!expression) continue;  // only one-letter words: nothing is searched
        // 500 is more than the 130 rows, so that round compares the full result. The smaller
        // limits also check which rows survive the cut; ORDER BY rank has no tie-break, so rows of
        // equal score must come in the same order too.
        for (int64_t limit : {1, 5, 20, 500}) {
            ASSERT_OK_AND_ASSIGN(auto hits, search_attachments_fts(db(), query, limit));
            sqlite3_stmt* statement = nullptr;
            ASSERT_EQ(sqlite3_prepare_v2(&db(),
                                         "SELECT a.id, a.file_path, a.original_name, a.mime_type, "
                                         "snippet(attachments_fts, 0, '<b>', '</b>', '\xE2\x80\xA6', 20) "
                                         "FROM attachments_fts fts JOIN attachments a ON fts.rowid=a.rowid WHERE "
                                         "attachments_fts MATCH ?1 ORDER BY rank LIMIT ?2",
                                         -1, &statement, nullptr),
                      SQLITE_OK);
            sqlite3_bind_text(statement, 1, expression->c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(statement, 2, limit);
            std::vector<AttachmentSearchHit> expected;
            while (sqlite3_step(statement) == SQLITE_ROW) {
                // Filled by position: the SELECT list and the fields of AttachmentSearchHit must
                // stay in the same order.
                expected.push_back({column_text(statement, 0), column_text(statement, 1), column_text(statement, 2),
                                    column_text(statement, 3), column_text(statement, 4)});
            }
            sqlite3_finalize(statement);
            // Two empty lists would be equal and prove nothing.
            ASSERT_FALSE(expected.empty()) << query;
            EXPECT_EQ(hits, expected) << query << " limit " << limit;
        }
    }
}

// The functions belong to a connection: a new one (even at a freed one's address) gets its own.
TEST_F(AttachmentFtsFunctionsTest, EachConnectionSearchesWithItsOwnFunctions) {
    const auto path = m_dir / "index.db";
    // Drops the fixture's connection but keeps its file; db() must not be called after this.
    m_db.reset();
    for (int round = 0; round < 3; ++round) {
        // The connection ends with each round, before the next one opens. Unlike SetUp, nothing
        // here registers the functions explicitly, yet the search must work.
        ASSERT_OK_AND_ASSIGN(auto reopened, open_database(path, 8));
        ASSERT_OK_AND_ASSIGN(auto hits, search_attachments_fts(*reopened.handle(), "rare", 3));
        EXPECT_FALSE(hits.empty());
    }
}

// A position is one varint, whose bytes all have the high bit set except the last. A varint that
// is just 0x01 announces a column, and neither it nor the column number after it counts. In the
// last case 0x01 0x02 names column 2, the next three bytes are one position, 0x01 0x05 names
// column 5 and 0x02 is the second position.
TEST(PositionListInstances, CountsPositionsNotColumnMarks) {
    struct Case {
        std::vector<unsigned char> list;
        int64_t instances;
    };
    const std::vector<Case> cases = {
        {{}, 0},
        {{0x02}, 1},
        {{0x02, 0x05, 0x7F}, 3},
        {{0x81, 0x01}, 1},                    // 129: a 1 that ends a longer varint is a position
        {{0x01, 0x01, 0x02}, 1},              // column 1, then one position
        {{0x03, 0x01, 0x81, 0x00, 0x04}, 2},  // position, column 128, position
        {{0x82, 0x80, 0x01, 0x01, 0x02, 0x02}, 2},
        {{0x01, 0x02, 0x83, 0x81, 0x01, 0x01, 0x05, 0x02}, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(position_list_instances(c.list.data(), c.list.data() + c.list.size()), c.instances)
            << ::testing::PrintToString(c.list);
    }
}

// Each column's token count is one varint, seven bits per byte with the high bits first: 0x83 0xFF
// 0x7F is 3 * 16384 + 127 * 128 + 127 = 65535, and the next column adds 1.
TEST(RowSizeTokens, SumsTheColumnsVarints) {
    struct Case {
        std::vector<unsigned char> sz;
        int64_t tokens;
    };
    const std::vector<Case> cases = {
        {{}, 0},
        {{0x00, 0x00}, 0},
        {{0x05, 0x02}, 7},
        {{0x81, 0x00, 0x03}, 131},  // 128 + 3
        {{0x83, 0xFF, 0x7F, 0x01}, 65535 + 1},
        {{0x81, 0x80, 0x80, 0x80, 0x00}, int64_t{1} << 28},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(row_size_tokens(c.sz.data(), c.sz.data() + c.sz.size()), c.tokens) << ::testing::PrintToString(c.sz);
    }
}

}  // namespace
}  // namespace halvo
