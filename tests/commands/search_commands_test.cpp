// The search commands through the dispatcher, on a real database and a stand-in embedding
// service on 127.0.0.1.
#include "commands/search_commands.h"

#include <gtest/gtest.h>

#include "commands/command_test_support.h"
#include "index/embedding_service_fixture.h"
#include "support/test_support.h"

namespace halvo::testing {
namespace {

// The index holds one page with one block. A test calls manage() first to choose which parts of
// the state exist, then sends commands with call().
class SearchCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = open_index(m_temp.path(), 3);
        ASSERT_TRUE(opened.ok()) << opened.error().to_string();
        // Database comes out of the open result by move, hence the optional member. The assertion
        // above leaves SetUp on failure, so a failed result is never unwrapped.
        m_database.emplace(std::move(opened).release_value());
        insert_page(*m_database->handle(), "pg_garden", "Garden", {"tulips"});
        register_search_commands(m_table);
    }
    // An empty base_url stands for no embedding endpoint and an empty path for no database. SetUp
    // leaves this call to the tests because they need different combinations.
    void manage(const std::string& base_url, bool with_database = true) {
        m_app.app->states().manage(
            make_app_state(m_temp.path(), with_database ? m_temp / "index.db" : std::filesystem::path(), base_url, 3));
    }
    Answer call(std::string command, std::string payload) { return m_app.call(m_table, std::move(command), std::move(payload)); }

    TempDir m_temp;
    std::optional<Database> m_database;
    FakeEmbeddingService m_service;
    CommandTable m_table;
    TestApp m_app;
};

TEST_F(SearchCommandsTest, RefusesBadArgumentsBeforeTheBody) {
    manage("");
    struct Case {
        const char* payload;
        const char* error;
    };
    // Each payload spoils one argument. The limit has to be a whole number that is not negative,
    // and -1, "5" and 1.5 each get their own wording; an unknown mode is answered with the list of
    // accepted ones.
    const Case cases[] = {
        {R"({})", "invalid args `query` for command `search`: command search missing required key query"},
        {R"({"query":"x","limit":-1})", "invalid args `limit` for command `search`: invalid value: integer `-1`, expected usize"},
        {R"({"query":"x","limit":"5"})", "invalid args `limit` for command `search`: invalid type: string \"5\", expected usize"},
        {R"({"query":"x","limit":1.5})", "invalid args `limit` for command `search`: invalid type: floating point `1.5`, expected usize"},
        {R"({"query":"x","mode":"fuzzy"})",
         "invalid args `mode` for command `search`: unknown variant `fuzzy`, expected one of `auto`, `fts`, `hybrid`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        EXPECT_EQ(call("search", c.payload), rejected(c.error));
    }
}

TEST_F(SearchCommandsTest, AnswersHitsAsJson) {
    manage("");
    // An explicit null for limit or mode is accepted like a missing key. With no endpoint
    // configured the hit comes from full-text search, as matchType shows.
    auto reply = call("search", R"({"query":"tulips","limit":null,"mode":null})");
    ASSERT_EQ(reply.kind, Answer::Kind::Resolve) << reply.text;
    auto hits = nlohmann::ordered_json::parse(reply.text);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0]["blockId"], "pg_garden_b1");
    EXPECT_EQ(hits[0]["pageTitle"], "Garden");
    EXPECT_EQ(hits[0]["matchType"], "fts");
    // Zero is a valid limit and means no hits; it is neither refused nor replaced by a default.
    EXPECT_EQ(call("search", R"({"query":"tulips","limit":0})"), resolved("[]"));
}

TEST_F(SearchCommandsTest, FillEmbeddingsAnswersItsCounts) {
    manage(m_service.base_url());
    auto reply = call("fill_embeddings", "{}");
    ASSERT_EQ(reply.kind, Answer::Kind::Resolve) << reply.text;
    auto result = nlohmann::ordered_json::parse(reply.text);
    // The duration differs from run to run, so it is taken out before the exact comparison.
    // ordered_json keeps the remaining keys as they were sent, so the dump checks their order as
    // well.
    result.erase("duration_ms");
    // The page's single block has no embedding yet, which makes one added and nothing updated or
    // removed.
    EXPECT_EQ(result.dump(), R"({"added":1,"updated":0,"removed":0,"errors":[]})");
}

TEST_F(SearchCommandsTest, ErrorsReachTheCaller) {
    struct Case {
        const char* name;
        bool endpoint;
        bool database;
        const char* command;
        const char* error;
    };
    // Each row takes away one part, the endpoint or the database, so the error can be traced to
    // that part alone.
    const Case cases[] = {
        {"no endpoint", false, true, "fill_embeddings", "no embedding config"},
        {"no database, fill", true, false, "fill_embeddings", "database not initialized"},
        {"no database, search", true, false, "search", "database not initialized"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new application for each row keeps the state managed for one row out of the next; the
        // command table is shared.
        TestApp app;
        app.app->states().manage(make_app_state(m_temp.path(), c.database ? m_temp / "index.db" : std::filesystem::path(),
                                                c.endpoint ? m_service.base_url() : "", 3));
        // One payload serves both commands: search needs the query, and fill_embeddings gets as
        // far as its own error despite the extra key.
        EXPECT_EQ(app.call(m_table, c.command, R"({"query":"tulips"})"), rejected(c.error));
    }
    // Two of the rows did have the service's address, so this shows that the missing database is
    // noticed before any request goes out.
    EXPECT_TRUE(m_service.calls().empty());
}

}  // namespace
}  // namespace halvo::testing
