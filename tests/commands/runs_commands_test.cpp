// set_ai_run_source_refs through the built halvo-cli, on a data folder whose index has a run row.
#include <gtest/gtest.h>

#include "index/open_database.h"
#include "runs/runs_fixture.h"
#include "support/cli_runner.h"
#include "support/test_support.h"

namespace halvo::testing {
namespace {

namespace fs = std::filesystem;

// Tests write through the command line and then read the row back with stored(), so what they
// compare is what the child process left in the file, not state held in the test's own memory.
class SetAiRunSourceRefsCli : public ::testing::Test {
protected:
    void SetUp() override {
        // dbPath is relative and names the same index.db that is opened next inside the data
        // folder; if the two differed, the command would miss the seeded run.
        write_file(m_temp / "data" / ".halvo.json", R"({"notesDir": "vault", "dbPath": "index.db"})");
        auto db = open_database(m_temp / "data" / "index.db", 8);
        ASSERT_OK(db);
        start_run(*db->handle(), "run-1", "s-1", "claude");
        // The seed is neither NULL nor a list that a test sends, so an untouched row can be told
        // from a cleared or rewritten one.
        ASSERT_OK(db->execute("UPDATE ai_runs SET source_refs_json='[\"old\"]'"));
    }
    // Opens the database anew for each read. If opening fails, the error text is returned in place
    // of the value, so the caller's comparison fails and shows the reason.
    std::string stored() {
        auto db = open_database(m_temp / "data" / "index.db", 8);
        return db.ok() ? query_text(*db->handle(), "SELECT source_refs_json FROM ai_runs WHERE run_id='run-1'")
                       : db.error().to_string();
    }
    CliRun run_cli(const std::string& command, const std::string& payload) {
        return run_halvo_cli(m_temp.path(), m_temp / "data", command, payload);
    }
    // Pastes the input in as raw text, so {"runId":"x"} becomes {"input":{"runId":"x"}}. Building
    // the payload with a JSON library would collapse the repeated runId that one of the error
    // cases needs.
    CliRun set(const std::string& input) { return run_cli("set_ai_run_source_refs", R"({"input":)" + input + "}"); }
    TempDir m_temp;
};

TEST_F(SetAiRunSourceRefsCli, StoresTheNormalisedList) {
    // Two of the four entries survive. " Note " and " Alpha " are trimmed and the kind is
    // lower-cased; the second entry then equals the first apart from letter case and segmentId,
    // and is dropped. The third has a blank label and goes too; the fourth stays, with its blank
    // url stored as null.
    CliRun run = set(R"({"runId":"run-1","extra":1,"sourceRefs":[
        {"kind":" Note ","label":" Alpha ","pageId":"pg_1","bogus":true},
        {"kind":"note","label":"ALPHA","pageId":"pg_1","segmentId":"seg"},
        {"kind":"note","label":"   "},
        {"kind":"note","label":"Beta","url":"  "}]})");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "null\n");
    std::string json = stored();
    // Position 0 also pins the order: the first entry sent is the first one stored.
    EXPECT_EQ(json.find(R"([{"kind":"note","label":"Alpha","pageId":"pg_1","attachmentId":null,)"), 0u) << json;
    EXPECT_NE(json.find(R"({"kind":"note","label":"Beta","pageId":null,"attachmentId":null,"filePath":null,"url":null,)"),
              std::string::npos)
        << json;
    // The first spelling wins, and nothing of the dropped duplicate is merged in. The closing
    // quote in "seg" keeps the search from matching the key segmentId.
    EXPECT_EQ(json.find("ALPHA"), std::string::npos);
    EXPECT_EQ(json.find(R"("seg")"), std::string::npos);
}

TEST_F(SetAiRunSourceRefsCli, EmptyOrAllBlankStoresNull) {
    for (const char* refs : {"[]", R"([{"kind":"x","label":" "},{"kind":"y","label":""}])"}) {
        SCOPED_TRACE(refs);
        // Puts a non-NULL value back before each round; otherwise the NULL stored by the first
        // round would let the second pass without any write.
        ASSERT_OK(open_database(m_temp / "data" / "index.db", 8)->execute("UPDATE ai_runs SET source_refs_json='[]'"));
        CliRun run = set(std::string(R"({"runId":"run-1","sourceRefs":)") + refs + "}");
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(stored(), "NULL");
    }
}

TEST_F(SetAiRunSourceRefsCli, ReaderErrorsStoreNothing) {
    struct Case {
        const char* input;
        const char* error;
    };
    const Case cases[] = {
        {R"({"runId":"run-1","sourceRefs":[{"kind":"note"}]})",
         "invalid args `input` for command `set_ai_run_source_refs`: missing field `label`"},
        {R"({"runId":"run-1","runId":"x","sourceRefs":[]})",
         "invalid args `input` for command `set_ai_run_source_refs`: duplicate field `runId`"},
        {R"({"sourceRefs":[]})", "invalid args `input` for command `set_ai_run_source_refs`: missing field `runId`"},
    };
    // The rounds share one row without a reset, because each refused input has to leave the seeded
    // list in place.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        CliRun run = set(c.input);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, std::string(c.error) + "\n");
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(stored(), R"(["old"])");
    }
    // Goes round set(), which would add the input key that has to be absent here.
    CliRun missing = run_cli("set_ai_run_source_refs", "{}");
    EXPECT_EQ(missing.err,
              "invalid args `input` for command `set_ai_run_source_refs`: command set_ai_run_source_refs missing required key input\n");
}

TEST_F(SetAiRunSourceRefsCli, UnknownRunAnswersNull) {
    // A run id that matches no row is still a success; the unchanged run-1 shows that the write is
    // bound to the id given.
    CliRun run = set(R"({"runId":"ghost","sourceRefs":[{"kind":"a","label":"b"}]})");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "null\n");
    EXPECT_EQ(stored(), R"(["old"])");
}

}  // namespace
}  // namespace halvo::testing
