// The run start against a real migrated index and the fake sidecar as a real child process: the
// request lines it reads, the rows left behind and the diagnostic events.
#include "run_start/run_start.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "attachments/attachment_rows.h"
#include "config/config_file.h"
#include "core/text_trim.h"
#include "index/open_database.h"
#include "index/sqlite_connection.h"
#include "run_start/provider_runtime_states.h"
#include "runs/log_capture.h"
#include "runs/runs_fixture.h"
#include "sidecar/sidecar_supervisor.h"
#include "sidecar/sidecar_test_support.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::LogEvent;

// Starts runs and checks what each leaves behind: the request line sent to a child process, the
// rows in the index and the log events. SetUp prepares the state, the child's environment and the
// launcher, but only start_sidecar() starts the child, so a test can also run without one. The
// child logs a request and then echoes it; next_request() waits for that echo before it reads the
// log, and has to be called once for each request sent. Other tests call the attachment text, the
// chat history and the provider description directly.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
    // again. `from` must not be empty: an empty one matches everywhere and the loop would not end.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string last_line(const fs::path& file) {
    std::string text = testing::read_file(file);
    if (text.empty()) return "";
    // Drops the final newline so that rfind finds the one before the last line: "a\nb\n" becomes
    // "a\nb" and gives "b". With a single line there is none left, and the text is taken from 0.
    text.pop_back();
    return text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
}

size_t line_count(const fs::path& file) {
    // The log does not exist until the first request is written, which counts as no lines.
    if (!fs::exists(file)) return 0;
    std::string text = testing::read_file(file);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

class RunStart : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(m_vault);
        auto db = open_database(m_dir / "index.db", 8);
        ASSERT_OK(db);
        HalvoConfig config = default_config();
        config.notesDir = m_vault.string();
        m_state = std::make_shared<AppState>(m_dir / ".halvo.json", m_dir.path(), DbConnection(db->release()), config);
        // The app and the test share one state, so changes made through m_state are seen by code
        // that reaches it through the app.
        m_app->states().manage(m_state);
        // Has to happen before the child starts, because a process gets its environment at launch.
        testing::set_fake_environment({{"FAKE_REQUEST_LOG", m_requests.string()}, {"FAKE_ECHO", "1"}});
        set_sidecar_launcher({testing::fake_sidecar_path(), 5000ms});
    }

    // The child goes first, then the pool is drained while the members its tasks may use still
    // exist.
    void TearDown() override {
        shutdown_sidecar();
        m_tasks->wait_idle();
    }

    // A failed ASSERT leaves only this helper, not the test that called it.
    void start_sidecar() { ASSERT_OK(spawn_sidecar(m_app)); }

    // Changes the state's own config in place, so a run started afterwards works with the new
    // values.
    void configure(const std::function<void(HalvoConfig&)>& change) {
        ASSERT_OK(m_state->config.with([&](HalvoConfig& config) { change(config); }));
    }

    void sql(const std::string& text) {
        ASSERT_OK(m_state->with_db([&](sqlite3& db) { return execute_statements(db, text); }));
    }

    // A failed query returns its error text, so the comparison in the test shows what went wrong.
    std::string column(const std::string& query) {
        auto value = m_state->with_db([&](sqlite3& db) -> Result<std::string> { return testing::query_text(db, query); });
        return value.ok() ? value.value() : value.error().to_string();
    }

    // The next request line the sidecar read: the fake echoes each one after logging it.
    std::string next_request() {
        // The count is the total since the test began: the second call waits for two messages. A
        // request sent without a call here would leave the count behind, and a later call could
        // return before its own line is written.
        EXPECT_TRUE(m_emitter->wait_for("sidecar_message", ++m_sent));
        return last_line(m_requests);
    }

    // The request line the sidecar read for the run, with its generated ids written as names.
    std::string request_of(const RunStarted& started) {
        // Run ids, new session ids and the temporary vault path differ from run to run; with names
        // in their place the whole line can be compared with fixed text. A restored session id is
        // written as {session} too.
        return replace_all(replace_all(replace_all(next_request(), started.run_id, "{run}"), started.halvo_session_id,
                                       "{session}"),
                           m_vault.string(), "{vault}");
    }

    // The paths below are built from m_dir, and m_app from m_emitter and m_tasks. Members are
    // initialized in the order they are declared, so this order has to stay.
    testing::TempDir m_dir;
    fs::path m_vault = m_dir / "vault";
    fs::path m_requests = m_dir / "requests";
    std::shared_ptr<AppState> m_state;
    std::shared_ptr<testing::WaitingEmitter> m_emitter = std::make_shared<testing::WaitingEmitter>();
    std::shared_ptr<TaskPool> m_tasks = std::make_shared<TaskPool>(4);
    std::shared_ptr<AppHandle> m_app = std::make_shared<AppHandle>(m_emitter, m_tasks);
    // Echoes expected so far; a new fixture object for each test starts it at zero.
    size_t m_sent = 0;
};

// What "Hello" resolves to when no file is attached. The keys stand in alphabetical order, and the
// text is compared as it is, so a new field has to go in at its sorted place.
const std::string k_general_chat_orchestration =
    R"("orchestration":{"complexityClass":"exploratory_cognition","confidence":"low","deterministicExclusive":false,)"
    R"("forbiddenDomains":[],"historyMaxChars":8000,"historyMaxTurns":4,"maxToolLoops":4,"maxToolResultChars":8000,)"
    R"("operation":"general_chat","primaryDomain":"chat","reason":"fallback_general_chat","retrievalMode":"broad_semantic",)"
    R"("retrievalPolicyId":"general_chat_v1","secondaryDomains":["notes","attachment_segments"],"taskQueryKind":"",)"
    R"("tier":"generalized"})";

// Fields without a value are written as null, not left out. The test's config does not set
// terminalAuthSupported, yet the request carries true for this kind, while k_openai_config has
// null.
const std::string k_acp_config =
    R"({"agentId":null,"apiKey":null,"args":["agent.mjs"],"authEnv":null,"authEnvNames":null,"baseUrl":null,)"
    R"("command":"node","enabled":true,"env":{"A":"1"},"installMode":null,"kind":"acp","managedDistribution":null,)"
    R"("managedVersion":null,"model":null,"openrouterAllowFallbacks":null,"openrouterProviderSlug":null,)"
    R"("registryAgentId":null,"serviceTier":null,"terminalAuthSupported":true})";

// Expected by both the run request and the describe_providers request, so a provider config must
// be written the same way in each.
const std::string k_openai_config =
    R"({"agentId":null,"apiKey":"sk-1","args":null,"authEnv":null,"authEnvNames":null,"baseUrl":"http://127.0.0.1:9/v1",)"
    R"("command":null,"enabled":true,"env":null,"installMode":null,"kind":"openai-api","managedDistribution":null,)"
    R"("managedVersion":null,"model":"m","openrouterAllowFallbacks":null,"openrouterProviderSlug":null,)"
    R"("registryAgentId":null,"serviceTier":null,"terminalAuthSupported":null})";

// Compares text, not parsed JSON, so key order and the difference between null, an empty list and
// an absent field all count.
TEST_F(RunStart, RequestTextByteForByte) {
    configure([](HalvoConfig& config) {
        ProviderConfig acp;
        acp.kind = "acp";
        acp.command = "node";
        acp.args = std::vector<std::string>{"agent.mjs"};
        acp.env = TextMap{{"A", "1"}};
        ProviderConfig openai;
        openai.kind = "openai-api";
        openai.apiKey = "sk-1";
        openai.baseUrl = "http://127.0.0.1:9/v1";
        openai.model = "m";
        config.providers = {acp, openai};
    });
    // The acp session has a separate provider session id, "agent-7", so a resumed session can be
    // told from the app's own id. The openai-api row has one too, and its case below shows that it
    // is not sent.
    sql("INSERT INTO ai_sessions(halvo_session_id, provider_kind, provider_session_id) VALUES "
        "('acp-session','acp','agent-7'),('openai-session','openai-api','openai-session')");
    start_sidecar();

    struct Case {
        const char* name;
        RunStartRequest request;
        std::string want;
    };
    // A list that is present but empty; it is sent as [], where a missing list is sent as null.
    std::vector<AttachmentRef> none;
    // The cases share one database and one child. The restored cases also cover trimming: "
    // acp-session " finds its row, and the override "  my words " is sent as "my words" in
    // userPrompt while prompt stays "Hello".
    const Case cases[] = {
        {"no provider, no attachment list, first turn",
         {.prompt = "Hello", .provider_kind = {}},
         R"({"attachments":null,"compactAssistantReplies":false,"halvoSessionId":"{session}","history":[],)"
         R"("notesDir":"{vault}",)" +
             k_general_chat_orchestration +
             R"(,"prompt":"Hello","provider":"","providerConfig":null,"providerSessionId":null,"runId":"{run}",)"
             R"("type":"query","userPrompt":"Hello"})"},
        {"a new session of a provider-native kind sends no provider session id; an empty list stays a list",
         {.prompt = "Hello", .provider_kind = "acp", .attachments = none},
         R"({"attachments":[],"compactAssistantReplies":false,"halvoSessionId":"{session}","history":[],)"
         R"("notesDir":"{vault}",)" +
             k_general_chat_orchestration + R"(,"prompt":"Hello","provider":"acp","providerConfig":)" + k_acp_config +
             R"(,"providerSessionId":null,"runId":"{run}","type":"query","userPrompt":"Hello"})"},
        {"a restored session of a provider-native kind resumes the agent's session; history within budget",
         {.prompt = "Hello",
          .requested_session_id = " acp-session ",
          .provider_kind = "acp",
          .history = {{"user", "Earlier"}, {"assistant", "Reply"}}},
         R"({"attachments":null,"compactAssistantReplies":false,"halvoSessionId":"{session}",)"
         R"("history":[{"content":"Earlier","role":"user"},{"content":"Reply","role":"assistant"}],)"
         R"("notesDir":"{vault}",)" +
             k_general_chat_orchestration + R"(,"prompt":"Hello","provider":"acp","providerConfig":)" + k_acp_config +
             R"(,"providerSessionId":"agent-7","runId":"{run}","type":"query","userPrompt":"Hello"})"},
        {"a restored session of a kind that keeps no session of its own",
         {.prompt = "Hello", .user_prompt_override = "  my words ", .requested_session_id = "openai-session",
          .provider_kind = "openai-api"},
         R"({"attachments":null,"compactAssistantReplies":false,"halvoSessionId":"{session}","history":[],)"
         R"("notesDir":"{vault}",)" +
             k_general_chat_orchestration + R"(,"prompt":"Hello","provider":"openai-api","providerConfig":)" +
             k_openai_config + R"(,"providerSessionId":null,"runId":"{run}","type":"query","userPrompt":"my words"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_OK_AND_ASSIGN(auto started, start_ai_run(*m_state, c.request));
        EXPECT_EQ(request_of(started), c.want);
        // A restored session keeps its id; any other gets a new one.
        std::string requested = c.request.requested_session_id ? std::string(trim_white_space(*c.request.requested_session_id)) : "";
        // A new id cannot be known beforehand, so only its length is checked.
        if (requested.empty()) EXPECT_EQ(started.halvo_session_id.size(), 36u);
        else EXPECT_EQ(started.halvo_session_id, requested);
        // The run is still open after the request is sent. The row keeps the prompt, so it reads
        // "Hello" even in the case that overrides the user prompt.
        EXPECT_EQ(column("SELECT status || '|' || user_prompt FROM ai_runs WHERE run_id='" + started.run_id + "'"),
                  "running|Hello");
    }
}

TEST_F(RunStart, TaskQuerySendsItsKindAndTheTaskBlock) {
    start_sidecar();
    ASSERT_OK_AND_ASSIGN(auto started,
                         start_ai_run(*m_state, {.prompt = "Which tasks are overdue?", .provider_kind = {}}));
    json request = json::parse(next_request());
    std::string prompt = request["prompt"];
    // Only the two ends are checked: the task block leads and the user's words close the prompt.
    EXPECT_TRUE(prompt.starts_with("## Deterministic Task Index Context\n")) << prompt;
    EXPECT_TRUE(prompt.ends_with("\n\nWhich tasks are overdue?")) << prompt;
    // The question alone selects this plan: tasks only, no history and a smaller tool budget than
    // general chat. dump() writes the keys sorted, so comparing text is stable.
    EXPECT_EQ(request["orchestration"].dump(),
              R"({"complexityClass":"cheap_deterministic","confidence":"high","deterministicExclusive":true,)"
              R"("forbiddenDomains":["attachment_segments","attachments","ebooks","receipts","imported_documents","source_notes"],)"
              R"("historyMaxChars":0,"historyMaxTurns":0,"maxToolLoops":2,"maxToolResultChars":4000,)"
              R"("operation":"task_query","primaryDomain":"tasks","reason":"task_query_pattern",)"
              R"("retrievalMode":"deterministic_only","retrievalPolicyId":"task_query_v1","secondaryDomains":[],)"
              R"("taskQueryKind":"overdue","tier":"deterministic"})");
    // The stored prompt is the effective one: context in front of the words.
    EXPECT_EQ(column("SELECT user_prompt FROM ai_runs WHERE run_id='" + started.run_id + "'"), prompt);
}

// Every case goes through the same start and differs in the requested id and the provider. A
// session is restored only when it exists and its provider matches exactly; otherwise the run gets
// a new session, and the event says why.
TEST_F(RunStart, SessionsAndTheirDiagnosticEvents) {
    start_sidecar();
    sql("INSERT INTO ai_sessions(halvo_session_id, provider_kind) VALUES ('s-acp','acp'),('s-openai','openai-api')");
    struct Case {
        const char* name;
        std::optional<std::string> requested;
        std::string provider;
        std::string reason;
        // Each flag needs the one before it: a session is found only if one was requested, and
        // matches only if it was found.
        bool present, found, match;
        std::string effective;  // "" : a new id
    };
    // A blank id counts as no request. Provider kinds are compared with their case, so "ACP" does
    // not match the stored "acp".
    const Case cases[] = {
        {"none", std::nullopt, "acp", "no_requested_session", false, false, false, ""},
        {"blank", " \t ", "acp", "no_requested_session", false, false, false, ""},
        {"unknown", "ghost", "acp", "requested_session_missing", true, false, false, ""},
        {"another provider", "s-openai", "acp", "provider_mismatch", true, true, false, ""},
        {"another provider whose kind only differs in case", "s-acp", "ACP", "provider_mismatch", true, true, false, ""},
        {"same provider", " s-acp ", "acp", "provider_match", true, true, true, "s-acp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Created anew for each case, so an event from an earlier case cannot satisfy the search
        // below.
        testing::LogCapture log;
        ASSERT_OK_AND_ASSIGN(auto started,
                             start_ai_run(*m_state, {.prompt = "Hello", .requested_session_id = c.requested,
                                                     .provider_kind = c.provider}));
        // A refused session must not be reused under either stored id. The length check also rules
        // out "ghost", the unknown id that was asked for.
        if (c.effective.empty()) {
            EXPECT_NE(started.halvo_session_id, "s-acp");
            EXPECT_NE(started.halvo_session_id, "s-openai");
            EXPECT_EQ(started.halvo_session_id.size(), 36u);
        } else {
            EXPECT_EQ(started.halvo_session_id, c.effective);
        }
        // The event shows the trimmed id, " s-acp " as "s-acp", even when that session is not the
        // one used.
        std::string requested = c.requested ? std::string(trim_white_space(*c.requested)) : "";
        auto want = testing::expected_line(
            {"ai", "session_resolved",
             {{"run_id", started.run_id}, {"requested_session_present", c.present ? "true" : "false"},
              {"requested_session_id", requested}, {"existing_session_found", c.found ? "true" : "false"},
              {"provider_match", c.match ? "true" : "false"}, {"restored", c.match ? "true" : "false"},
              {"reason", c.reason}, {"effective_session_id", started.halvo_session_id}, {"provider", c.provider}}});
        auto lines = log.lines();
        // The event is looked for among all captured lines, because a run start writes others
        // around it.
        EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
    }
}

TEST_F(RunStart, DiagnosticEventsOfARunInOrder) {
    start_sidecar();
    // Starts after the sidecar is up, so the events of its launch stay out.
    testing::LogCapture log;
    // The file itself is not created here; the start works from the fields of the reference, its
    // extracted text included.
    AttachmentRef text_file;
    text_file.id = "att_1";
    text_file.absolutePath = (m_vault / "a.txt").string();
    text_file.relativePath = "a.txt";
    text_file.mimeType = "text/plain";
    text_file.originalName = "a.txt";
    text_file.extractedText = "ünï";
    std::vector<AttachmentRef> attachments{text_file};
    ASSERT_OK_AND_ASSIGN(auto started,
                         start_ai_run(*m_state, {.prompt = "Hello",
                                                 .provider_kind = "acp",
                                                 .attachments = attachments,
                                                 .history = {{"user", "Hi"}, {"assistant", "Hey"}}}));
    const std::string& run = started.run_id;
    const std::string& session = started.halvo_session_id;
    auto lines = log.lines();
    // Retrieval writes its own events between ours; ours keep their order.
    std::vector<std::string> ours;
    // All ai events are kept, but only four named orchestration events, so the list below does not
    // depend on what retrieval logs under that prefix.
    for (const auto& line : lines)
        if (line.starts_with("INFO ai.") || line.starts_with("INFO orchestration.intent_resolved") ||
            line.starts_with("INFO orchestration.domain_contract") || line.starts_with("INFO orchestration.context_budget") ||
            line.starts_with("INFO orchestration.escalation"))
            ours.push_back(line);
    std::vector<std::string> names;
    // Takes the name between "INFO " and the next space: in "INFO ai.dispatch_sent run_id=..." it
    // starts at 5, the space is at 21, and 16 characters remain.
    for (const auto& line : ours) names.push_back(line.substr(5, line.find(' ', 5) - 5));
    // The whole list is compared, so a missing, repeated or moved event fails. History is trimmed
    // to its budget before it is reported as loaded, and dispatch_sent comes last.
    EXPECT_EQ(names, (std::vector<std::string>{"orchestration.intent_resolved", "orchestration.domain_contract",
                                               "orchestration.context_budget", "ai.session_resolved",
                                               "ai.history_budget_applied", "ai.history_loaded", "ai.dispatch_start",
                                               "ai.dispatch_payload", "ai.context_accounting", "ai.dispatch_sent"}));
    // With a file attached "Hello" resolves to journal_append, not to the general chat of the
    // request test. The 5 chars are "Hi" plus "Hey", and the attached text does not count as
    // retrieved context.
    auto field_lines = testing::expected_lines({
        {"orchestration", "intent_resolved",
         {{"run_id", run}, {"intent", "journal_append"}, {"confidence", "medium"}, {"tier", "scoped_llm"},
          {"reason", "capture_or_journal_pattern"}, {"retrieval_policy", "journal_append_v1"}, {"task_query_kind", ""}}},
        {"ai", "history_loaded",
         {{"run_id", run}, {"session_id", session}, {"provider", "acp"}, {"turns", "2"}, {"user_turns", "1"},
          {"assistant_turns", "1"}, {"chars", "5"}, {"compact_assistant_replies", "false"}}},
        {"ai", "dispatch_start",
         {{"run_id", run}, {"session_id", session}, {"provider", "acp"}, {"operation", "journal_append"},
          {"tier", "scoped_llm"}, {"attachments", "1"}, {"history_turns", "2"}, {"has_retrieved_context", "false"}}},
        {"ai", "dispatch_sent", {{"run_id", run}, {"provider", "acp"}}},
    });
    for (const auto& line : field_lines) EXPECT_NE(std::find(ours.begin(), ours.end(), line), ours.end()) << line;
}

TEST_F(RunStart, AttachedFilesBlock) {
    // Derives the id and both paths from the name: "scan.pdf" gives "att_scan.pdf", "/v/scan.pdf"
    // and "assets/scan.pdf". The expected blocks hold only the relative path, so an absolute path
    // in the text would fail the test.
    auto ref = [](std::string name, std::string mime, std::optional<std::string> text) {
        AttachmentRef attachment;
        attachment.id = "att_" + name;
        attachment.absolutePath = "/v/" + name;
        attachment.relativePath = "assets/" + name;
        attachment.mimeType = std::move(mime);
        attachment.originalName = name;
        attachment.extractedText = std::move(text);
        return attachment;
    };
    struct Case {
        const char* name;
        AttachmentRef attachment;
        std::string section;
    };
    // The wording depends on the type and on whether any text is left after trimming: "  \n"
    // counts as no text. The type is compared with its case, so "Application/PDF" gets the general
    // wording.
    const Case cases[] = {
        {"pdf without text", ref("scan.pdf", "application/pdf", std::nullopt),
         "- Text extraction was unavailable. This PDF may be scanned or image-based.\n"
         "- Use native PDF understanding if available; otherwise explain that extractable text was unavailable."},
        {"heic without text", ref("photo.heic", "image/heic", "  \n"),
         "- No text was extracted from this image.\n"
         "- Use native image understanding if available; otherwise treat it as a referenced asset."},
        {"plain text without text", ref("notes.txt", "text/plain", std::nullopt),
         "- No extracted text is available for this file. Treat it as a referenced asset."},
        {"upper-case pdf type is not a pdf", ref("x.pdf", "Application/PDF", std::nullopt),
         "- No extracted text is available for this file. Treat it as a referenced asset."},
        {"extracted text is trimmed", ref("scan.pdf", "application/pdf", "\n  page one\n\n"),
         "- Extracted text:\n```text\npage one\n```"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto& a = c.attachment;
        EXPECT_EQ(attached_files_block({a}), "## Attached Files\n\n### " + a.originalName + "\n- Type: " + a.mimeType +
                                                 "\n- Saved at: " + a.relativePath + "\n" + c.section);
    }
    // Two files share one heading, keep the order they were given in and are separated by a blank
    // line. The indexes point into the table above, so moving its rows changes what is tested
    // here.
    EXPECT_EQ(attached_files_block({cases[2].attachment, cases[0].attachment}),
              "## Attached Files\n\n### notes.txt\n- Type: text/plain\n- Saved at: assets/notes.txt\n" + cases[2].section +
                  "\n\n### scan.pdf\n- Type: application/pdf\n- Saved at: assets/scan.pdf\n" + cases[0].section);
}

// Both failures come while the sidecar is running, so the lack of a request is due to the failed
// start and not to a missing child.
TEST_F(RunStart, FailuresBeforeTheRequestLeaveNoRunningRow) {
    start_sidecar();
    struct Case {
        const char* name;
        std::function<void()> arrange;
        RunStartRequest request;
        std::string error;
        std::string rows;  // the runs afterwards
    };
    // The cases run in order on one database, and the table dropped by the first stays dropped.
    // The second still reaches its own error because "Hello" does not collect tasks.
    const Case cases[] = {
        {"task collection fails", [&] { sql("DROP TABLE blocks"); },
         {.prompt = "Which tasks are overdue?", .provider_kind = {}},
         "no such table: blocks", "0"},
        {"managed agent not installed",
         [&] {
             configure([](HalvoConfig& config) {
                 ProviderConfig managed;
                 managed.kind = "acp";
                 managed.installMode = "managed";
                 managed.registryAgentId = "ghost-agent";
                 config.providers = {managed};
             });
         },
         {.prompt = "Hello", .provider_kind = "acp"},
         "Managed ACP agent `ghost-agent` is not installed yet.", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before the start, so the comparison at the end shows that nothing was sent in
        // between.
        size_t before = line_count(m_requests);
        c.arrange();
        auto started = start_ai_run(*m_state, c.request);
        ASSERT_FALSE(started.ok());
        EXPECT_EQ(started.error().to_string(), c.error);
        // Appending '' turns the count into text, to be compared with a string.
        EXPECT_EQ(column("SELECT count(*) || '' FROM ai_runs"), c.rows);
        EXPECT_EQ(line_count(m_requests), before);
    }
}

// No start_sidecar() here: the row is written first, then sending fails, and the run must be
// closed with the same error that the caller gets.
TEST_F(RunStart, WithoutASidecarTheRunIsFailed) {
    auto started = start_ai_run(*m_state, {.prompt = "Hello", .provider_kind = {}});
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().to_string(), "sidecar not started");
    // In SQL a NULL operand makes the whole concatenation NULL, so this also proves that an error
    // was stored. The last part is 1 when completed_at is set.
    EXPECT_EQ(column("SELECT status || '|' || error || '|' || (completed_at IS NOT NULL) FROM ai_runs"),
              "failed|sidecar not started|1");
}

TEST_F(RunStart, ASourceReferenceStoreFailureClosesTheRun) {
    start_sidecar();
    // The segment shares its words with the question below, so retrieval has a source to report.
    // Without a source there might be no reference to store, and the trigger would not fire.
    ASSERT_OK(m_state->with_db([&](sqlite3& db) -> Result<void> {
        AttachmentRow row;
        row.id = "att_receipt";
        row.file_path = "assets/receipt.pdf";
        row.original_name = "receipt.pdf";
        row.mime_type = "application/pdf";
        row.file_hash = "h";
        row.file_size = 1;
        // The attachment row goes in before the segment that refers to it by id.
        TRY(upsert_attachment_row(db, row));
        AttachmentSegmentRow segment;
        segment.id = "seg1";
        segment.attachment_id = row.id;
        segment.label = "Page 1";
        segment.locator = "page:1";
        segment.content = "The plumber invoice total was 420 euros for the boiler repair.";
        TRY(insert_attachment_segment(db, segment));
        // The trigger fires only for updates that set source_refs_json, so the later update that
        // marks the run failed still goes through. RAISE(ABORT) makes the statement fail with the
        // given message, and a TEMP trigger belongs to this connection alone.
        return execute_statements(db,
                                  "CREATE TEMP TRIGGER refuse_refs BEFORE UPDATE OF source_refs_json ON ai_runs "
                                  "BEGIN SELECT RAISE(ABORT, 'refs refused'); END;");
    }));
    auto started = start_ai_run(*m_state, {.prompt = "What was the plumber invoice total for the boiler repair?",
                                           .provider_kind = {}});
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().to_string(), "refs refused");
    EXPECT_EQ(column("SELECT status || '|' || error FROM ai_runs"), "failed|refs refused");
    // The references are stored before anything is sent, so a failure there leaves the request log
    // empty.
    EXPECT_EQ(line_count(m_requests), 0u);
}

TEST_F(RunStart, ChatHistoryOfTheRequestedSession) {
    // r2 is inserted before r1, so only ordering by started_at gives the expected turns. r3 has a
    // blank prompt and adds just its reply, r5 has neither text and adds nothing, r4 is left out
    // as failed and r6 for its other provider.
    sql("INSERT INTO ai_sessions(halvo_session_id, provider_kind) VALUES ('s1','acp');"
        "INSERT INTO ai_runs(run_id, halvo_session_id, provider_kind, status, user_prompt, assistant_response, started_at) "
        "VALUES ('r2','s1','acp','completed','second',' answer two ','2026-01-02 00:00:00'),"
        "('r1','s1','acp','completed','first','answer one','2026-01-01 00:00:00'),"
        "('r3','s1','acp','completed','  ','only the reply','2026-01-03 00:00:00'),"
        "('r4','s1','acp','failed','failed prompt','x','2026-01-04 00:00:00'),"
        "('r5','s1','acp','completed',NULL,NULL,'2026-01-05 00:00:00'),"
        "('r6','s1','claude','completed','other kind','x','2026-01-06 00:00:00')");
    using Turns = std::vector<HistoryTurn>;
    // Blank texts are dropped, but the others keep their spaces, as " answer two " shows.
    const Turns full{{"user", "first"},  {"assistant", "answer one"}, {"user", "second"},
                     {"assistant", " answer two "}, {"assistant", "only the reply"}};
    struct Case {
        const char* name;
        std::optional<std::string> session;
        std::string provider;
        Turns want;
    };
    // The session's own provider decides: s1 belongs to acp, so asking for claude gives nothing
    // although r6 is a claude run in it. A blank, missing or unknown id is an empty history, not
    // an error.
    const Case cases[] = {
        {"same provider", "s1", "acp", full},
        {"trimmed id", "  s1\n", "acp", full},
        {"another provider", "s1", "claude", {}},
        {"blank id", "   ", "acp", {}},
        {"no id", std::nullopt, "acp", {}},
        {"unknown", "s9", "acp", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_OK_AND_ASSIGN(auto history, load_chat_history(*m_state, c.session, c.provider));
        EXPECT_EQ(history, c.want);
    }
}

TEST_F(RunStart, ProviderRuntimeStatesRequest) {
    start_sidecar();
    // No providers and no origin still make a request: the list is sent as [] and the origin as
    // null.
    ASSERT_OK(describe_provider_runtime_states(m_dir.path(), {}, std::nullopt));
    EXPECT_EQ(next_request(), R"({"origin":null,"providerConfigs":[],"type":"describe_providers"})");

    // The same values as the openai-api provider of the run request test, so k_openai_config fits
    // here too.
    ProviderConfig fine;
    fine.kind = "openai-api";
    fine.apiKey = "sk-1";
    fine.baseUrl = "http://127.0.0.1:9/v1";
    fine.model = "m";
    ProviderConfig missing;
    missing.kind = "acp";
    missing.installMode = "managed";
    missing.registryAgentId = "ghost-agent";
    // One provider that cannot be resolved refuses the whole request, even though the one before
    // it is fine.
    auto refused = describe_provider_runtime_states(m_dir.path(), {fine, missing}, "settings-runtime");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(), "Managed ACP agent `ghost-agent` is not installed yet.");
    // Still the single line from the first call: the refused one sent nothing.
    EXPECT_EQ(line_count(m_requests), 1u);

    ASSERT_OK(describe_provider_runtime_states(m_dir.path(), {fine}, "main-chat-runtime"));
    // Only the second next_request() of this test, because the refused call produced no echo to
    // wait for.
    EXPECT_EQ(next_request(),
              R"({"origin":"main-chat-runtime","providerConfigs":[)" + k_openai_config + R"(],"type":"describe_providers"})");
}

TEST(ProviderRuntimeStates, NoSidecarFailsWithTheSendError) {
    // The sidecar belongs to the process, not to a fixture, so one left by an earlier test has to
    // be stopped first.
    shutdown_sidecar();
    // With no provider to resolve, the call gets as far as sending, and the error is the one a run
    // start reports without a sidecar.
    auto sent = describe_provider_runtime_states("/nonexistent", {}, std::nullopt);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().to_string(), "sidecar not started");
}

}  // namespace
}  // namespace halvo
