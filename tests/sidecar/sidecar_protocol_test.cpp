// The sidecar program over its standard streams, against fake providers on 127.0.0.1.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sidecar_process.h"
#include "support/test_support.h"

namespace halvo::testing {
namespace {

namespace fs = std::filesystem;

// --- OpenAI-compatible stream pieces -------------------------------------------------------

std::string openai_event(const json& delta, const json& finish = nullptr) {
    // One SSE event with a single choice; the finish reason stays null until the closing event.
    // The blank line made by the two newlines is what ends the event for the reader.
    json chunk = {{"id", "c1"}, {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
    return "data: " + chunk.dump() + "\n\n";
}

std::string openai_text(const std::string& text) { return openai_event({{"content", text}}); }

// A call is streamed in fragments that belong together by index. The first carries the id and
// name; later ones pass empty strings, which leaves those members out, and only add to the
// arguments. The arguments travel as JSON text inside a string, not as an object.
std::string openai_tool_delta(int index, const std::string& id, const std::string& name, const std::string& args) {
    json function = json::object();
    if (!name.empty()) function["name"] = name;
    function["arguments"] = args;
    json call = {{"index", index}, {"function", function}};
    if (!id.empty()) call["id"] = id, call["type"] = "function";
    return openai_event({{"tool_calls", json::array({call})}});
}

// The finish reason and the [DONE] marker go out together. An answer that lacks this ending counts
// as cut off, as the r-cut case below relies on.
const std::string k_openai_stop = openai_event(json::object(), "stop") + "data: [DONE]\n\n";
const std::string k_openai_tool_stop = openai_event(json::object(), "tool_calls") + "data: [DONE]\n\n";

// Streamed text whose pieces cut SSE lines and a UTF-8 sequence apart.
ScriptedAnswer split_text_answer() {
    // The text is "Grüße, world", with ü as C3 BC and ß as C3 9F.
    std::string all = openai_text("Gr\xC3\xBC\xC3\x9F") + openai_text("e, world") + k_openai_stop;
    // The cut lands between the two bytes of ü, so neither piece around it is valid UTF-8 by
    // itself. The other cut, after 7 bytes, comes right behind "data: {" and splits the line.
    size_t cut = all.find("\xC3\xBC") + 1;
    return ScriptedAnswer{.pieces = {all.substr(0, 7), all.substr(7, cut - 7), all.substr(cut)}};
}

ScriptedAnswer text_answer(const std::string& text) {
    return ScriptedAnswer{.pieces = {openai_text(text), k_openai_stop}};
}

// The arguments are sent in two fragments to make the reader join them: {"path":"Inbox.md"}
// arrives as {"pat and h":"Inbox.md"}. The dumped arguments must have at least 5 characters, since
// substr throws when its start is past the end.
ScriptedAnswer tool_call(const std::string& name, const json& args, const std::string& id) {
    std::string text = args.dump();
    return ScriptedAnswer{.pieces = {openai_tool_delta(0, id, name, text.substr(0, 5)),
                                     openai_tool_delta(0, "", "", text.substr(5)), k_openai_tool_stop}};
}

ScriptedAnswer read_note_call(const std::string& path, const std::string& id = "call_1") {
    return tool_call("read_note", {{"path", path}}, id);
}

// --- requests ---------------------------------------------------------------------------------

struct QueryOptions {
    // The sidecar's lines are told apart by this id, so a test that sends several queries to one
    // sidecar gives each its own.
    std::string run_id = "run-1";
    std::string kind = "openai-api";
    // Empty is sent as null, which selects the provider's own endpoint instead of a fake one.
    std::string base_url;
    // Empty is sent as null. The value is distinctive so that tests can search the sidecar's
    // output for it.
    std::string api_key = "sk-test-secret";
    std::string notes_dir;
    std::string prompt = "Hello";
    // Tool turns allowed before the model has to answer; a test scripting more of them must raise
    // it.
    int max_tool_loops = 3;
    int max_tool_result_chars = 4000;
    bool deterministic = false;
    json history = json::array();
    json attachments = nullptr;
};

json query(const QueryOptions& o) {
    // The conditional needs the same type on both sides, hence the explicit json(nullptr) next to
    // json(string). The null model makes the sidecar pick the default of the provider kind.
    json config = {{"kind", o.kind}, {"enabled", true}, {"apiKey", o.api_key.empty() ? json(nullptr) : json(o.api_key)},
                   {"baseUrl", o.base_url.empty() ? json(nullptr) : json(o.base_url)}, {"model", nullptr}};
    // A complete request. Tests that need other provider settings change the returned object
    // before sending it, rather than adding options here.
    return {{"type", "query"},
            {"runId", o.run_id},
            {"prompt", o.prompt},
            {"userPrompt", o.prompt},
            {"halvoSessionId", "session-1"},
            {"provider", o.kind},
            {"providerSessionId", nullptr},
            {"notesDir", o.notes_dir},
            {"providerConfig", config},
            {"history", o.history},
            {"attachments", o.attachments},
            {"compactAssistantReplies", false},
            {"orchestration",
             {{"deterministicExclusive", o.deterministic},
              {"maxToolLoops", o.max_tool_loops},
              {"maxToolResultChars", o.max_tool_result_chars},
              {"operation", "semantic_query"}}}};
}

// Joins the text deltas in order of arrival and does not look at the run id, so with several runs
// at once the caller must pass lines in which only one of them streams text. Reading a missing
// member of a const json is not allowed, so the lines need a type and agent messages a data type.
std::string streamed_text(const std::vector<json>& lines) {
    std::string text;
    for (const auto& line : lines)
        if (line["type"] == "agent_message" && line["data"]["type"] == "text") text += line["data"]["text"];
    return text;
}

// Collects the content blocks of assistant messages without looking at their type. That they are
// tool calls is checked once, in ToolLoopReadsANoteAndRefusesWaysOut; the other tests count on it.
std::vector<json> tool_uses(const std::vector<json>& lines) {
    std::vector<json> uses;
    for (const auto& line : lines)
        if (line["type"] == "agent_message" && line["data"]["type"] == "assistant")
            for (const auto& block : line["data"]["message"]["content"]) uses.push_back(block);
    return uses;
}

// Metrics that a finished run must report as unsigned integers, including those that are 0 because
// nothing of the kind happened in the run.
const char* const k_metric_counters[] = {
    "totalMs", "providerMs", "contextPrepMs", "httpRequestCount", "httpTotalMs", "httpMaxMs", "httpHeaderTotalMs",
    "httpHeaderMaxMs", "httpBodyTotalMs", "httpBodyMaxMs", "toolLoopCount", "toolCallCount", "toolExecTotalMs",
    "toolExecMaxMs", "promptChars", "historyTurns", "historyChars", "notesFileCount", "attachmentCount",
    "responseChars", "providerReturnToDoneMs"};

// Gives each test a fresh vault and a fake provider. The order of the members matters: the vault
// path is built from the directory, so it comes after it, and the provider, declared last, stops
// before the directory is removed. The sidecar is a local of the test body and is therefore gone
// before the fixture is torn down.
class SidecarProtocol : public ::testing::Test {
protected:
    SidecarProtocol() {
        write_file(notes / "Inbox.md", "# Inbox\nBuy oat milk\n");
        // The file lies beside the vault and can be reached in two ways: by the path ../secret.md,
        // and through the link made next, whose name looks like an ordinary note.
        write_file(dir / "secret.md", "outside the vault\n");
        fs::create_symlink(dir / "secret.md", notes / "leak.md");
    }
    QueryOptions options() {
        QueryOptions o;
        // The sidecar appends /chat/completions itself, which together gives the path the fake
        // provider listens on.
        o.base_url = openai.base_url() + "/v1";
        o.notes_dir = notes.string();
        return o;
    }

    TempDir dir;
    fs::path notes = dir / "vault";
    FakeProvider openai{"/v1/chat/completions"};
};

// Follows one plain run from end to end: the order of its output lines, the metrics of the closing
// line, and the request the provider received.
TEST_F(SidecarProtocol, StreamsTextAndClosesWithDone) {
    SidecarProcess sidecar;
    openai.script({split_text_answer()});
    auto o = options();
    // Two earlier turns, sent between the system message and the new prompt, which makes four
    // messages in all.
    o.history = json::array({{{"role", "user"}, {"content", "Earlier"}}, {{"role", "assistant"}, {"content", "Reply"}}});
    // With neither extracted text nor a usable image, the sidecar can only describe this file in
    // words.
    o.attachments = json::array({{{"originalName", "scan.pdf"}, {"mimeType", "application/pdf"},
                                  {"relativePath", "attachments/scan.pdf"}, {"absolutePath", "/elsewhere/scan.pdf"},
                                  {"extractedText", nullptr}, {"resolvedProviderImage", nullptr}}});
    sidecar.send(query(o));
    auto lines = sidecar.run_lines("run-1");

    std::vector<std::string> kinds;
    for (const auto& line : lines) {
        EXPECT_EQ(line["runId"], "run-1") << line;
        // Status lines are recorded with their phase, so that one comparison covers both the order
        // of the phases and their place among the other lines.
        kinds.push_back(line["type"] == "run_status" ? "status:" + line["phase"].get<std::string>()
                                                     : line["type"].get<std::string>());
    }
    // Two text deltas give two agent messages, although the bytes arrived in three pieces: the
    // output follows the SSE events, not the network writes.
    EXPECT_EQ(kinds, (std::vector<std::string>{"status:context", "status:reasoning", "status:generation",
                                               "agent_message", "agent_message", "done"}));
    EXPECT_EQ(streamed_text(lines), "Gr\xC3\xBC\xC3\x9F" "e, world");

    const json& done = lines.back();
    EXPECT_EQ(done["provider"], "openai-api");
    EXPECT_EQ(done["halvoSessionId"], "session-1");
    EXPECT_TRUE(done["providerSessionId"].is_null());
    EXPECT_EQ(done["savedNotePaths"], json::array());
    EXPECT_EQ(done["metrics"]["endpointKind"], "local");
    for (const char* counter : k_metric_counters) {
        SCOPED_TRACE(counter);
        ASSERT_TRUE(done["metrics"][counter].is_number_unsigned()) << done["metrics"];
    }
    EXPECT_EQ(done["metrics"]["httpRequestCount"], 1);
    // Counted in characters, not bytes: "Grüße, world" has 12 characters but takes 14 bytes in
    // UTF-8.
    EXPECT_EQ(done["metrics"]["responseChars"], 12);
    EXPECT_EQ(done["metrics"]["historyTurns"], 2);
    EXPECT_EQ(done["metrics"]["attachmentCount"], 1);
    EXPECT_EQ(done.find("result"), done.end()) << "no result repeating the streamed text";

    // The provider hands out a copy made under its lock. It is kept in a variable because the
    // reference below points into it.
    auto requests = openai.requests();
    ASSERT_EQ(requests.size(), 1u);
    const json& sent = requests[0];
    // The query sent a null model, so this is the default for the kind.
    EXPECT_EQ(sent["model"], "gpt-5-mini");
    EXPECT_EQ(sent["stream"], true);
    ASSERT_EQ(sent["messages"].size(), 4u);
    EXPECT_EQ(sent["messages"][0]["role"], "system");
    EXPECT_EQ(sent["messages"][1], (json{{"role", "user"}, {"content", "Earlier"}}));
    EXPECT_EQ(sent["messages"][2], (json{{"role", "assistant"}, {"content", "Reply"}}));
    // The description of the attachment and the prompt share one user message, with the
    // description first. It names the path relative to the vault; the absolute path does not
    // appear.
    EXPECT_EQ(sent["messages"][3]["content"],
              "## Attached Files\n\n### scan.pdf\n- Type: application/pdf\n- Saved at: attachments/scan.pdf\n"
              "- Text extraction was unavailable. This PDF may be scanned or image-based.\n"
              "- Use native PDF understanding if available; otherwise explain that extractable text was unavailable."
              "\n\nHello");
    EXPECT_EQ(openai.headers()[0].find("Authorization")->second, "Bearer sk-test-secret");
}

// The kinds share one wire format but differ in default model and extra members. Each case adds
// settings to the provider record and compares just the members it names in the request body.
TEST_F(SidecarProtocol, EachOpenAiKindAsksForItsModelAndRouting) {
    SidecarProcess sidecar;
    struct Case {
        const char* kind;
        json extra;      // provider record members
        json want;       // members the request body must carry
        bool no_provider_routing;
    };
    // The blanks around " my-model " must be trimmed. Only a provider slug brings in the routing
    // object, with the slug as the single entry of its order, so the same kind without a slug
    // sends no such member.
    const Case cases[] = {
        {"openai-api", {{"model", " my-model "}, {"serviceTier", "flex"}}, {{"model", "my-model"}, {"service_tier", "flex"}}, true},
        {"openrouter-api", {{"openrouterProviderSlug", "moonshotai"}, {"openrouterAllowFallbacks", false}},
         {{"model", "moonshotai/kimi-k2.6"}, {"provider", {{"order", {"moonshotai"}}, {"allow_fallbacks", false}}}}, false},
        {"openrouter-api", json::object(), {{"model", "moonshotai/kimi-k2.6"}}, true},
        {"halvo-cloud", json::object(), {{"model", "gpt-4o-mini"}}, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        // A provider per case keeps the recorded requests apart, so exactly one is expected each
        // time.
        FakeProvider provider("/v1/chat/completions");
        provider.script({text_answer("ok")});
        auto o = options();
        o.kind = c.kind;
        // The slash at the end is deliberate: it must not be doubled when the sidecar appends its
        // path, or the fake provider would have no handler for the request.
        o.base_url = provider.base_url() + "/v1/";
        o.run_id = "k" + std::to_string(++n);
        json request = query(o);
        // Overwrites members that query() has already set, such as the null model.
        for (const auto& [key, value] : c.extra.items()) request["providerConfig"][key] = value;
        sidecar.send(request);
        auto lines = sidecar.run_lines(o.run_id);
        ASSERT_EQ(lines.back()["type"], "done") << lines.back();
        auto sent = provider.requests();
        ASSERT_EQ(sent.size(), 1u);
        for (const auto& [key, value] : c.want.items()) EXPECT_EQ(sent[0][key], value) << key;
        EXPECT_EQ(sent[0].contains("provider"), !c.no_provider_routing);
    }
}

// An image goes to the provider as data only if it lies inside the vault and is marked valid for
// the provider; the others are left out without failing the run.
TEST_F(SidecarProtocol, NativeImagesOnlyFromInsideTheVault) {
    SidecarProcess sidecar;
    write_file(notes / "attachments" / "in.png", "PNG");
    write_file(dir / "out.png", "OUT");
    openai.script({text_answer("seen")});
    auto image = [&](const fs::path& path, bool valid) {
        return json{{"originalName", path.filename().string()}, {"mimeType", "image/png"},
                    {"relativePath", "attachments/" + path.filename().string()}, {"absolutePath", path.string()},
                    {"extractedText", nullptr},
                    {"resolvedProviderImage", {{"path", path.string()}, {"mime", "image/png"},
                                               {"validForRequestedProvider", valid}}}};
    };
    auto o = options();
    // The first image meets both conditions. The second is marked valid but lies outside the
    // vault, and the third lies inside but is marked invalid.
    o.attachments = json::array({image(notes / "attachments" / "in.png", true), image(dir / "out.png", true),
                                 image(notes / "attachments" / "in.png", false)});
    sidecar.send(query(o));
    auto lines = sidecar.run_lines("run-1");
    ASSERT_EQ(lines.back()["type"], "done") << lines.back();
    auto requests = openai.requests();
    const json& content = requests[0]["messages"].back()["content"];
    ASSERT_TRUE(content.is_array()) << content;
    // One text part and one image part: with an image to send, the content turns from a string
    // into an array.
    ASSERT_EQ(content.size(), 2u) << content;
    // UE5H is the Base64 form of the three bytes "PNG" written to the file above.
    EXPECT_EQ(content[1], (json{{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,UE5H"}}}}));
    // The metric counts the attachments of the query, not the images that were sent.
    EXPECT_EQ(lines.back()["metrics"]["attachmentCount"], 3);
}

// Each tool call is answered in the next request, which lets the test see the tool results through
// the provider's record. A refused path becomes an error text for the model and does not end the
// run.
TEST_F(SidecarProtocol, ToolLoopReadsANoteAndRefusesWaysOut) {
    SidecarProcess sidecar;
    // Three tool turns use up the default of three loops, and the fourth request gets the final
    // answer. The ids differ so that results can be matched to their calls.
    openai.script({read_note_call("Inbox.md"), read_note_call("../secret.md", "call_2"), read_note_call("leak.md", "call_3"),
                   text_answer("You need oat milk.")});
    sidecar.send(query(options()));
    auto lines = sidecar.run_lines("run-1");
    ASSERT_EQ(lines.back()["type"], "done") << lines.back();

    auto uses = tool_uses(lines);
    ASSERT_EQ(uses.size(), 3u);
    EXPECT_EQ(uses[0]["name"], "read_note");
    EXPECT_EQ(uses[0]["input"], (json{{"path", "Inbox.md"}}));
    for (const auto& line : lines) {
        if (line["type"] != "agent_message" || line["data"]["type"] != "assistant") continue;
        for (const auto& block : line["data"]["message"]["content"]) EXPECT_EQ(block["type"], "tool_use");
    }

    auto requests = openai.requests();
    ASSERT_EQ(requests.size(), 4u);
    // Request i ends with the result of call i, counting from 1; request 0 ends with the prompt.
    auto tool_result = [&](size_t request) { return requests[request]["messages"].back(); };
    EXPECT_EQ(tool_result(1), (json{{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", "# Inbox\nBuy oat milk\n"}}));
    EXPECT_EQ(tool_result(2)["content"], "Error: path leaves the notes folder: ../secret.md");
    // The name alone stays inside the folder, so this refusal shows that the link's target is what
    // counts.
    EXPECT_EQ(tool_result(3)["content"], "Error: path leaves the notes folder: leak.md");
    // The call stands just before its result. Its arguments are whole again after arriving in two
    // fragments.
    EXPECT_EQ(requests[1]["messages"][requests[1]["messages"].size() - 2]["tool_calls"][0]["function"]["arguments"],
              R"({"path":"Inbox.md"})");
    EXPECT_EQ(lines.back()["metrics"]["toolCallCount"], 3);
    EXPECT_EQ(lines.back()["metrics"]["toolLoopCount"], 3);
    // Only Inbox.md was read; the two refused paths count as calls but not as notes.
    EXPECT_EQ(lines.back()["metrics"]["notesFileCount"], 1);
    EXPECT_EQ(lines.back()["metrics"]["httpRequestCount"], 4);
    EXPECT_EQ(streamed_text(lines), "You need oat milk.");
}

// Writing and appending obey the same boundary as reading. The results are checked on disk as well
// as in the requests, since an error text alone would not prove that the file was left untouched.
TEST_F(SidecarProtocol, ToolLoopWritesNotesInsideTheVaultOnly) {
    SidecarProcess sidecar;
    openai.script({tool_call("write_note", {{"path", "ideas/Plan.md"}, {"content", "# Plan\n"}}, "call_1"),
                   tool_call("append_note", {{"path", "ideas/Plan.md"}, {"content", "Step one"}}, "call_2"),
                   tool_call("append_note", {{"path", "Inbox.md"}, {"content", "- bread"}}, "call_3"),
                   tool_call("write_note", {{"path", "../secret.md"}, {"content", "gotcha"}}, "call_4"),
                   tool_call("write_note", {{"path", "leak.md"}, {"content", "gotcha"}}, "call_5"),
                   text_answer("Saved your plan.")});
    auto o = options();
    // Five tool turns are scripted, more than the default of three would let through.
    o.max_tool_loops = 6;
    sidecar.send(query(o));
    auto lines = sidecar.run_lines("run-1");
    ASSERT_EQ(lines.back()["type"], "done") << lines.back();
    // Plan.md was written and then appended to, yet is listed once, in the order of first change.
    // The refused paths are missing.
    EXPECT_EQ(lines.back()["savedNotePaths"], json::array({"ideas/Plan.md", "Inbox.md"}));
    // An append sets its text off with a blank line: the note already ends in one newline, and one
    // more is put in front of "Step one".
    EXPECT_EQ(read_file(notes / "ideas" / "Plan.md"), "# Plan\n\nStep one");
    EXPECT_EQ(read_file(notes / "Inbox.md"), "# Inbox\nBuy oat milk\n\n- bread");
    // Both refused writes aim at this file, one by its path and one through the link, so a single
    // check covers them.
    EXPECT_EQ(read_file(dir / "secret.md"), "outside the vault\n");

    auto requests = openai.requests();
    ASSERT_EQ(requests.size(), 6u);
    auto tool_result = [&](size_t request) { return requests[request]["messages"].back()["content"]; };
    EXPECT_EQ(tool_result(1), "Wrote ideas/Plan.md");
    EXPECT_EQ(tool_result(2), "Appended to ideas/Plan.md");
    EXPECT_EQ(tool_result(4), "Error: path leaves the notes folder: ../secret.md");
    EXPECT_EQ(tool_result(5), "Error: path leaves the notes folder: leak.md");
    EXPECT_EQ(lines.back()["metrics"]["notesFileCount"], 2);
}

// A hostile nesting depth must cost only the one call: the model is told about it, gets another
// turn, and the run ends normally.
TEST_F(SidecarProtocol, ToolInputNestedTooDeepIsRefusedAndTheSidecarLives) {
    SidecarProcess sidecar;
    // Copying or writing a value this deep calls one function per level: more than the stack holds.
    const std::string deep = "{\"path\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    // The nested value travels inside a JSON string, so neither this test nor the fake provider
    // has to parse it as a value.
    openai.script({ScriptedAnswer{.pieces = {openai_tool_delta(0, "call_1", "read_note", deep), k_openai_tool_stop}},
                   text_answer("Done.")});
    sidecar.send(query(options()));
    auto lines = sidecar.run_lines("run-1");
    ASSERT_FALSE(lines.empty());
    ASSERT_EQ(lines.back()["type"], "done") << lines.back();
    auto uses = tool_uses(lines);
    ASSERT_EQ(uses.size(), 1u);
    // The reported input is an empty object in place of the deep one, which keeps the output line
    // small and shallow.
    EXPECT_EQ(uses[0]["input"], json::object());
    auto requests = openai.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The call still gets a result message, so the conversation sent back holds an answer for it.
    EXPECT_EQ(requests[1]["messages"].back()["content"], "Error: the tool input is not a JSON object");
}

// The loop limit ends in a last request that asks for an answer without tools. A provider that
// asks for a tool even then is not obeyed, and the run still closes with done.
TEST_F(SidecarProtocol, ToolLimitsAndDeterministicRuns) {
    SidecarProcess sidecar;
    struct Case {
        const char* name;
        int max_loops;
        bool deterministic;
        size_t requests;          // calls made
        bool tools_sent;          // the tool definitions reach the provider
        const char* last_choice;  // tool_choice of the last call
    };
    // The number of requests is one more than the loop limit in these cases: 1 loop gives 2
    // requests, 0 gives 1 and 2 give 3.
    const Case cases[] = {
        {"one loop then answer", 1, false, 2, true, "none"},
        {"no tools at all", 0, false, 1, false, nullptr},
        {"deterministic has no search", 2, true, 3, true, "none"},
    };
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeProvider provider("/v1/chat/completions");
        std::vector<ScriptedAnswer> answers;
        // Even the last answer is a tool call, so the run can stop only because the sidecar
        // enforces the limit.
        for (size_t i = 0; i < c.requests; ++i) answers.push_back(read_note_call("Inbox.md"));
        provider.script(answers);
        auto o = options();
        o.base_url = provider.base_url() + "/v1";
        o.run_id = "run-" + std::to_string(++run);
        o.max_tool_loops = c.max_loops;
        o.deterministic = c.deterministic;
        // Three characters turn "# Inbox" into "# I", which is easy to tell from an uncut result.
        o.max_tool_result_chars = 3;
        sidecar.send(query(o));
        auto lines = sidecar.run_lines(o.run_id);
        ASSERT_EQ(lines.back()["type"], "done") << lines.back();
        EXPECT_EQ(lines.back()["metrics"]["toolLoopCount"], c.max_loops);
        auto requests = provider.requests();
        ASSERT_EQ(requests.size(), c.requests);
        const json& last = requests.back();
        EXPECT_EQ(last.contains("tools"), c.tools_sent);
        // Without tool definitions there is no tool choice to check, which the null pointer stands
        // for.
        if (c.last_choice) {
            EXPECT_EQ(last["tool_choice"], c.last_choice);
        }
        if (c.tools_sent) {
            std::vector<std::string> names;
            for (const auto& tool : last["tools"]) names.push_back(tool["function"]["name"]);
            bool has_search = std::find(names.begin(), names.end(), "search_notes") != names.end();
            EXPECT_EQ(has_search, !c.deterministic);
            // A second request exists in the cases that send tools, as both allow at least one
            // loop; its last message is the result of the first call.
            EXPECT_EQ(requests[1]["messages"].back()["content"], "# I") << "results cut to maxToolResultChars";
        }
    }
}

// Covers an error status, an error inside the stream, a stream that breaks off and one that falls
// silent. Each must close its run with one clear error, and the key must not show up in any output
// line.
TEST_F(SidecarProtocol, ProviderFailuresEndAsErrorWithoutSecrets) {
    // The short stall time keeps the last case quick and appears in its error message.
    SidecarProcess sidecar(std::map<std::string, std::string>{{"HALVO_SIDECAR_STALL_MS", "300"}});
    Gate gate;
    // Answers are handed out in order, so they must line up with the cases below. The third has
    // text but no ending, and the fourth sends one piece and then waits on the gate.
    openai.script({
        {.status = 401, .error_body = R"({"error":{"message":"Incorrect API key provided: sk-test-secret"}})"},
        {.pieces = {"data: {\"error\":{\"message\":\"overloaded\"}}\n\n"}},
        {.pieces = {openai_text("partial")}},
        {.pieces = {openai_text("slow"), k_openai_stop}, .gate = &gate, .stall_after = 1},
    });
    struct Case {
        const char* run_id;
        const char* error;
    };
    // The provider's own message is passed on with the key replaced, so the first error stays
    // useful without repeating it.
    const Case cases[] = {
        {"r-401", "OpenAI-compatible request failed (401): Incorrect API key provided: [redacted]"},
        {"r-event", "OpenAI-compatible stream failed: overloaded"},
        {"r-cut", "OpenAI-compatible stream ended before the answer was complete"},
        {"r-stall", "OpenAI-compatible request failed: no data from the server for 300 ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.run_id);
        auto o = options();
        o.run_id = c.run_id;
        sidecar.send(query(o));
        auto lines = sidecar.run_lines(c.run_id);
        const json& last = lines.back();
        EXPECT_EQ(last["type"], "error");
        EXPECT_EQ(last["provider"], "openai-api");
        EXPECT_EQ(last["error"], c.error);
        for (const auto& line : lines) EXPECT_EQ(line.dump().find("sk-test-secret"), std::string::npos) << line;
    }
    // The fourth answer's handler is still waiting on this gate, which lives in the test body. It
    // has to be let go before the gate disappears and the provider is stopped.
    gate.release();
    // Standard error lines are collected while waiting for standard output, so these are the ones
    // seen during the runs above.
    for (const auto& line : sidecar.stderr_lines()) EXPECT_EQ(line.find("sk-test-secret"), std::string::npos);

    // No key for the provider's own endpoint: sign-in needed, nothing sent.
    QueryOptions o = options();
    o.run_id = "r-nokey";
    // Both values have to go: the fixture's address would select the fake provider instead of the
    // provider's own endpoint.
    o.base_url.clear();
    o.api_key.clear();
    sidecar.send(query(o));
    auto lines = sidecar.run_lines("r-nokey");
    EXPECT_EQ(lines.back()["type"], "auth_required");
    EXPECT_EQ(lines.back()["methods"], json::array());
    EXPECT_EQ(lines.back()["error"], "OpenAI-compatible needs an API key in Settings before it can continue.");
}

// A server that sends without end, or one piece too large, fails the run with an error naming
// the limit it passed; nothing of that turn is carried out, so nothing reaches the vault.
TEST_F(SidecarProtocol, StreamsPastALimitFailTheRunAndWriteNothing) {
    // One sidecar takes the cases one after another, so each case also shows that it survived the
    // one before.
    SidecarProcess sidecar;
    // 64 KiB, so 128 blocks make up the limit of 8 MiB.
    const std::string block(64 << 10, 'a');
    // Calls without an index are new calls each time: endless calls, none of them large.
    const json small_call = {{"function", {{"name", "read_note"}, {"arguments", json{{"path", std::string(1000, 'p')}}.dump()}}}};
    // With 1,011 bytes of arguments in each call, fewer than 8,300 calls reach the limit. Sixteen
    // are joined into one piece to get there in fewer writes.
    std::string endless_calls;
    for (int i = 0; i < 16; ++i) endless_calls += openai_event({{"tool_calls", json::array({small_call})}});
    std::string empty_calls;
    // 8 MiB divided by 131,000 is about 64 bytes, so this passes the limit only if an empty call
    // is counted at more than that.
    for (int i = 0; i < 131000; ++i) empty_calls += openai_event({{"tool_calls", json::array({json::object()})}});
    struct Case {
        const char* name;
        ScriptedAnswer answer;
        const char* error;
    };
    // The text, argument and endless-call cases repeat complete events, while the second opens a
    // string and sends no line end after it, so it runs into the limit for a single event. The
    // repeating streams stop only when the sidecar closes the connection.
    const Case cases[] = {
        {"text without end", {.repeat = openai_text(block)}, "OpenAI-compatible reply is longer than the 8 MiB limit"},
        {"a line without end", {.pieces = {R"(data: {"choices":[{"delta":{"content":")"}, .repeat = block},
         "OpenAI-compatible stream sent an event longer than the 8 MiB limit"},
        {"tool-call arguments without end",
         {.pieces = {openai_tool_delta(0, "call_1", "write_note", R"({"path":"Big.md","content":")")},
          .repeat = openai_tool_delta(0, "", "", block)},
         "OpenAI-compatible tool calls of one turn are longer than the 8 MiB limit"},
        {"tool calls without end", {.repeat = endless_calls},
         "OpenAI-compatible tool calls of one turn are longer than the 8 MiB limit"},
        // Each held call costs far more than nothing: counted as such, these pass the limit.
        {"131,000 empty tool calls", {.pieces = {empty_calls, k_openai_tool_stop}},
         "OpenAI-compatible tool calls of one turn are longer than the 8 MiB limit"},
    };
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeProvider provider("/v1/chat/completions");
        provider.script({c.answer});
        auto o = options();
        o.base_url = provider.base_url() + "/v1";
        o.run_id = "limit-" + std::to_string(++run);
        sidecar.send(query(o));
        auto lines = sidecar.run_lines(o.run_id);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back()["type"], "error");
        EXPECT_EQ(lines.back()["error"], c.error);
        // Text may be passed on while it arrives, but no more than the limit allows.
        EXPECT_LE(streamed_text(lines).size(), size_t(8) << 20);
        EXPECT_TRUE(tool_uses(lines).empty());
        // One request means that the failed turn was neither tried again nor followed by another.
        EXPECT_EQ(provider.requests().size(), 1u);
    }
    // Big.md is the path named by the endless arguments, so its absence shows that the unfinished
    // call was not carried out.
    EXPECT_FALSE(fs::exists(notes / "Big.md"));

    // The other wire format gathers through the same limits.
    FakeProvider anthropic("/v1/messages");
    auto event = [](const std::string& name, const json& data) { return "event: " + name + "\ndata: " + data.dump() + "\n\n"; };
    // The first event opens a tool call in block 0, and the repeated one keeps adding to the input
    // of that same block without closing it.
    anthropic.script({{.pieces = {event("content_block_start",
                                         {{"type", "content_block_start"}, {"index", 0},
                                          {"content_block", {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "write_note"}}}})},
                       .repeat = event("content_block_delta", {{"type", "content_block_delta"}, {"index", 0},
                                                               {"delta", {{"type", "input_json_delta"}, {"partial_json", block}}}})}});
    auto o = options();
    o.kind = "anthropic-api";
    // No /v1 here, unlike the other kinds: for this one the sidecar appends /v1/messages itself.
    o.base_url = anthropic.base_url();
    o.run_id = "limit-anthropic";
    sidecar.send(query(o));
    auto lines = sidecar.run_lines(o.run_id);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["error"], "Anthropic-compatible tool calls of one turn are longer than the 8 MiB limit");
    EXPECT_TRUE(tool_uses(lines).empty());
}

// Each turn carries a call of 7 MiB back to the provider: the sixth request would pass 32 MiB, so
// the run ends there without sending it.
TEST_F(SidecarProtocol, AConversationPastItsLimitFailsTheRun) {
    SidecarProcess sidecar;
    // Blanks before the closing brace keep the JSON valid and its meaning small, while its length
    // of 7 MiB stays below the 8 MiB allowed for the calls of one turn.
    const std::string arguments = R"({"path":"Inbox.md")" + std::string(7 << 20, ' ') + "}";
    std::vector<ScriptedAnswer> answers;
    // The fifth request carries four calls, about 28 MiB, and is still sent. A sixth would carry
    // five, about 35 MiB.
    for (int i = 0; i < 5; ++i)
        answers.push_back({.pieces = {openai_tool_delta(0, "call_" + std::to_string(i), "read_note", arguments),
                                      k_openai_tool_stop}});
    // Kept ready so that a sidecar without the limit would finish with done, and the test would
    // notice.
    answers.push_back(text_answer("Done."));
    openai.script(answers);
    auto o = options();
    // Above the five tool turns, so that the size of the conversation ends the run and not the
    // loop limit.
    o.max_tool_loops = 6;
    sidecar.send(query(o));
    auto lines = sidecar.run_lines("run-1");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["type"], "error");
    EXPECT_EQ(lines.back()["error"], "OpenAI-compatible conversation is longer than the 32 MiB limit");
    // The fifth call is still reported, as the limit is checked when the next request is due.
    EXPECT_EQ(tool_uses(lines).size(), 5u);
    auto requests = openai.requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[4]["messages"].back()["content"], "# Inbox\nBuy oat milk\n");
}

// The time limit covers the run as a whole, across its turns, not a single request: the first turn
// completes and the run fails during the second.
TEST_F(SidecarProtocol, ARunPastItsTimeLimitFails) {
    SidecarProcess sidecar(std::map<std::string, std::string>{{"HALVO_SIDECAR_RUN_LIMIT_MS", "700"}});
    Gate gate;
    // The first turn reads a note; the second trickles and never finishes within the run's time.
    openai.script({read_note_call("Inbox.md"), {.pieces = {openai_text("slow")}, .gate = &gate, .stall_after = 1}});
    sidecar.send(query(options()));
    auto lines = sidecar.run_lines("run-1");
    // The second answer waits on the gate after its only piece. Releasing it lets the handler
    // return before the gate goes out of scope.
    gate.release();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["type"], "error");
    EXPECT_EQ(lines.back()["error"], "OpenAI-compatible run took longer than the 700 ms limit");
    // Two requests show that the limit struck in the second turn and not before it.
    EXPECT_EQ(openai.requests().size(), 2u);
}

// Nothing of a call past the limit of a turn or of the run runs: a turn's are left out of the
// conversation, the run's are answered as refused; once the run's calls are used up the model is
// asked to answer without tools.
TEST_F(SidecarProtocol, ToolCallsPastTheirLimitsAreRefused) {
    SidecarProcess sidecar;
    // Builds one turn holding several calls: the reads come first, then the writes to prefix0.md,
    // prefix1.md and so on. The index keeps the calls apart in the stream, and an id such as t1_63
    // names the turn and the position.
    auto calls = [](int turn, int reads, int writes, const std::string& prefix) {
        ScriptedAnswer answer;
        for (int i = 0; i < reads + writes; ++i) {
            std::string id = "t" + std::to_string(turn) + "_" + std::to_string(i);
            json args = i < reads ? json{{"path", "Inbox.md"}}
                                  : json{{"path", prefix + std::to_string(i - reads) + ".md"}, {"content", "x"}};
            answer.pieces.push_back(openai_tool_delta(i, id, i < reads ? "read_note" : "write_note", args.dump()));
        }
        answer.pieces.push_back(k_openai_tool_stop);
        return answer;
    };
    // 64 + 64 + 64 + 60 calls run in the first four turns, then 4 of the fifth turn's 6.
    openai.script({calls(1, 64, 6, "refused"), calls(2, 64, 0, ""), calls(3, 64, 0, ""), calls(4, 60, 0, ""),
                   calls(5, 0, 6, "w"), text_answer("Done.")});
    auto o = options();
    // Five tool turns fit below this, so the limit on calls is reached first.
    o.max_tool_loops = 6;
    sidecar.send(query(o));
    auto lines = sidecar.run_lines("run-1");
    ASSERT_EQ(lines.back()["type"], "done") << lines.back();
    // 64 + 64 + 64 + 60 is 252, which leaves 4 of the 256 for the fifth turn. Refused calls are
    // not counted.
    EXPECT_EQ(lines.back()["metrics"]["toolCallCount"], 256);
    EXPECT_EQ(tool_uses(lines).size(), 256u);
    EXPECT_EQ(lines.back()["savedNotePaths"], json::array({"w0.md", "w1.md", "w2.md", "w3.md"}));
    // The six writes past the first turn's limit leave no file, while of the fifth turn's writes
    // w0 to w3 exist and w4 and w5 do not.
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(fs::exists(notes / ("refused" + std::to_string(i) + ".md")));
        EXPECT_EQ(fs::exists(notes / ("w" + std::to_string(i) + ".md")), i < 4);
    }

    auto requests = openai.requests();
    ASSERT_EQ(requests.size(), 6u);
    // Counts back from the end of a request: 0 is its last message, 1 the one before.
    auto result = [&](size_t request, size_t from_end) {
        const json& messages = requests[request]["messages"];
        return messages[messages.size() - 1 - from_end]["content"];
    };
    // The six calls past the first turn's 64 are not sent back: neither as calls nor as results.
    const json& first_turn = requests[1]["messages"][requests[1]["messages"].size() - 65];
    // The assistant message stands before its 64 results, hence 65 places from the end.
    ASSERT_EQ(first_turn["tool_calls"].size(), 64u) << first_turn.dump().substr(0, 300);
    EXPECT_EQ(first_turn["tool_calls"].back()["id"], "t1_63");
    EXPECT_EQ(result(1, 0), "# Inbox\nBuy oat milk\n");
    // The second turn adds one assistant message and 64 results.
    EXPECT_EQ(requests[2]["messages"].size(), requests[1]["messages"].size() + 65);
    // The last two results belong to w4 and w5; the one before them, w3, was the last call to run.
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(result(5, i), "Error: not run: past the limit of 256 tool calls in one run");
    EXPECT_EQ(result(5, 2), "Wrote w3.md");
    // Before the fifth turn 252 calls had run, so tools were still offered; after it the 256 are
    // used up.
    EXPECT_EQ(requests[4]["tool_choice"], "auto");
    EXPECT_EQ(requests[5]["tool_choice"], "none");
}

// An aborted run must fall silent at once and for good, without a closing line, while other runs
// on the same sidecar continue. Gates fix the order of events, so the outcome does not depend on
// timing.
TEST_F(SidecarProtocol, AbortStopsARunForGoodAndOthersGoOn) {
    SidecarProcess sidecar;
    Gate stalled, slow;
    // The answers are taken in the order in which requests reach the provider: aborted, slow,
    // quick. The test therefore waits for the first words of one run before it sends the next
    // query.
    openai.script({
        {.pieces = {openai_text("first words"), openai_text(" never"), k_openai_stop}, .gate = &stalled, .stall_after = 1},
        {.pieces = {openai_text("slow "), openai_text("answer"), k_openai_stop}, .gate = &slow, .stall_after = 1},
        text_answer("quick answer"),
    });
    auto o = options();
    o.run_id = "aborted";
    sidecar.send(query(o));
    // Wait for the aborted run's first words, then abort it.
    while (true) {
        json line = sidecar.next();
        ASSERT_FALSE(line.is_null());
        if (line["type"] == "agent_message") break;
    }
    sidecar.send({{"type", "abort"}, {"runId", "aborted"}});

    // Two runs at once: the slow one waits on the server while the quick one completes.
    o.run_id = "slow";
    sidecar.send(query(o));
    // Gathers the lines read after the abort, from whichever run, for the check at the end.
    std::vector<json> seen;
    while (true) {
        json line = sidecar.next();
        ASSERT_FALSE(line.is_null());
        seen.push_back(line);
        // The first words prove that the slow run has taken its answer, so the quick run cannot
        // get it by mistake.
        if (line["type"] == "agent_message" && line["runId"] == "slow") break;
    }
    o.run_id = "quick";
    sidecar.send(query(o));
    auto quick = sidecar.run_lines("quick");
    EXPECT_EQ(quick.back()["type"], "done");
    // The helper does not separate runs, but the slow one is held at its gate and adds no text
    // here.
    EXPECT_EQ(streamed_text(quick), "quick answer");
    stalled.release();  // the aborted run's stream would go on now
    slow.release();
    auto rest = sidecar.run_lines("slow");
    EXPECT_EQ(rest.back()["type"], "done");
    seen.insert(seen.end(), quick.begin(), quick.end());
    seen.insert(seen.end(), rest.begin(), rest.end());
    std::string slow_text;
    for (const auto& line : seen) {
        EXPECT_NE(line["runId"], "aborted") << "a line of the aborted run after the abort: " << line;
        // "slow " was read before the quick run started and "answer" after the gate opened, so the
        // text is put together from the whole record.
        if (line["runId"] == "slow" && line["type"] == "agent_message") slow_text += line["data"]["text"];
    }
    EXPECT_EQ(slow_text, "slow answer");
    // Gives a late line of the aborted run, whose stream was released above, time to show up.
    EXPECT_TRUE(sidecar.quiet_for(std::chrono::milliseconds(300)));
}

// The other wire format must lead to the same output lines and the same tool loop; only the
// requests and the stream events look different.
TEST_F(SidecarProtocol, AnthropicStreamsTextAndToolCalls) {
    FakeProvider anthropic("/v1/messages");
    auto event = [](const std::string& name, const json& data) { return "event: " + name + "\ndata: " + data.dump() + "\n\n"; };
    // Block 0 is text and block 1 a tool call, whose input arrives as {"pa and th":"Inbox.md"} and
    // has to be joined by block index.
    std::string tool_turn =
        event("message_start", {{"type", "message_start"}, {"message", {{"id", "m1"}}}}) +
        event("content_block_start", {{"type", "content_block_start"}, {"index", 0},
                                      {"content_block", {{"type", "text"}, {"text", ""}}}}) +
        event("content_block_delta", {{"type", "content_block_delta"}, {"index", 0},
                                      {"delta", {{"type", "text_delta"}, {"text", "Let me look."}}}}) +
        event("content_block_start", {{"type", "content_block_start"}, {"index", 1},
                                      {"content_block", {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "read_note"}, {"input", json::object()}}}}) +
        event("content_block_delta", {{"type", "content_block_delta"}, {"index", 1},
                                      {"delta", {{"type", "input_json_delta"}, {"partial_json", "{\"pa"}}}}) +
        event("content_block_delta", {{"type", "content_block_delta"}, {"index", 1},
                                      {"delta", {{"type", "input_json_delta"}, {"partial_json", "th\":\"Inbox.md\"}"}}}}) +
        event("message_delta", {{"type", "message_delta"}, {"delta", {{"stop_reason", "tool_use"}}}}) +
        event("message_stop", {{"type", "message_stop"}});
    // Has no opening events on purpose: a text delta without a started block must still be
    // accepted.
    std::string answer_turn =
        event("content_block_delta", {{"type", "content_block_delta"}, {"index", 0},
                                      {"delta", {{"type", "text_delta"}, {"text", " Oat milk."}}}}) +
        event("message_stop", {{"type", "message_stop"}});
    // Byte 301 falls inside the data line of the third event, so that line has to be joined across
    // two writes. The first two answers serve the successful run, the other two the failing runs
    // at the end.
    anthropic.script({{.pieces = {tool_turn.substr(0, 301), tool_turn.substr(301)}},
                      {.pieces = {answer_turn}},
                      {.pieces = {event("error", {{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}})}},
                      {.status = 401, .error_body = R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})"}});
    SidecarProcess sidecar;
    auto o = options();
    o.kind = "anthropic-api";
    o.base_url = anthropic.base_url();
    sidecar.send(query(o));
    auto lines = sidecar.run_lines("run-1");
    ASSERT_EQ(lines.back()["type"], "done") << lines.back();
    EXPECT_EQ(streamed_text(lines), "Let me look. Oat milk.");
    auto uses = tool_uses(lines);
    ASSERT_EQ(uses.size(), 1u);
    EXPECT_EQ(uses[0]["input"], (json{{"path", "Inbox.md"}}));

    auto requests = anthropic.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["model"], "claude-sonnet-4-6");
    EXPECT_TRUE(requests[0]["system"].is_string());
    EXPECT_EQ(requests[0]["tools"][0]["name"], "list_notes");
    // Message 0 is the prompt and message 1 the assistant's turn, with its text first and the tool
    // call second. Message 2 brings the result, tied to the call by its id.
    EXPECT_EQ(requests[1]["messages"][1]["content"][1],
              (json{{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "read_note"}, {"input", {{"path", "Inbox.md"}}}}));
    EXPECT_EQ(requests[1]["messages"][2]["content"][0],
              (json{{"type", "tool_result"}, {"tool_use_id", "toolu_1"}, {"content", "# Inbox\nBuy oat milk\n"}}));
    auto headers = anthropic.headers()[0];
    EXPECT_EQ(headers.find("x-api-key")->second, "sk-test-secret");
    EXPECT_EQ(headers.find("anthropic-version")->second, "2023-06-01");

    // Same order as the third and fourth scripted answers.
    const char* errors[] = {"Anthropic-compatible stream failed: Overloaded",
                            "Anthropic-compatible request failed (401): invalid x-api-key"};
    for (const char* error : errors) {
        // The expected error text doubles as the run id, which keeps the two runs apart.
        o.run_id = error;
        sidecar.send(query(o));
        auto failed = sidecar.run_lines(o.run_id);
        EXPECT_EQ(failed.back()["type"], "error");
        EXPECT_EQ(failed.back()["error"], error);
    }
}

// Covers requests that need no provider, hence no fixture. The sidecar must give one answer to
// each faulty request, keep serving, and exit when its input ends.
TEST(SidecarRequests, AnswersEveryRequestTypeAndEndsWithItsInput) {
    SidecarProcess sidecar;
    struct Case {
        json request;
        json want;
    };
    // An API kind is configured once it has a key. The agent with a command counts as configured
    // too, but is not available because the program does not exist. Members of the request such as
    // the origin are echoed in the answer.
    const Case cases[] = {
        {{{"type", "describe_providers"}, {"origin", "settings-runtime"},
          {"providerConfigs", json::array({{{"kind", "openai-api"}, {"apiKey", "k"}, {"enabled", true}},
                                           {{"kind", "anthropic-api"}, {"apiKey", nullptr}, {"enabled", true}},
                                           {{"kind", "acp"}, {"command", "/no/such/agent"}, {"enabled", true}},
                                           {{"kind", "claude"}, {"enabled", true}}})}},
         {{"type", "provider_runtime_states"}, {"origin", "settings-runtime"},
          {"states", json::array({{{"kind", "openai-api"}, {"configured", true}, {"available", true}},
                                  {{"kind", "anthropic-api"}, {"configured", false}, {"available", false}},
                                  {{"kind", "acp"}, {"configured", true}, {"available", false}},
                                  {{"kind", "claude"}, {"configured", false}, {"available", false}}})}}},
        {{{"type", "describe_providers"}, {"providerConfigs", json::array()}},
         {{"type", "provider_runtime_states"}, {"origin", nullptr}, {"states", json::array()}}},
        {{{"type", "abort"}}, {{"type", "error"}, {"error", "abort needs the runId of the run to stop"}}},
        {{{"type", "launch_rockets"}, {"origin", "x"}},
         {{"type", "error"}, {"origin", "x"}, {"error", "unknown request type: launch_rockets"}}},
        {{{"type", "query"}, {"runId", "r9"}, {"provider", "codex"}, {"providerConfig", nullptr}},
         {{"type", "error"}, {"runId", "r9"}, {"provider", "codex"}, {"error", "Codex / ChatGPT+ is not available on Linux."}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.dump());
        sidecar.send(c.request);
        // The whole line is compared, so an additional member would fail the case too.
        EXPECT_EQ(sidecar.next(), c.want);
    }
    sidecar.send_text("{not json");
    EXPECT_EQ(sidecar.next(), (json{{"type", "error"}, {"error", "request is not a JSON object"}}));
    // Aborting an unknown run is not an error: it may have ended just before the abort arrived, so
    // nothing is answered.
    sidecar.send({{"type", "abort"}, {"runId", "no-such-run"}});
    EXPECT_TRUE(sidecar.quiet_for(std::chrono::milliseconds(200)));

    // Closing standard input is how the sidecar is told to finish. The wait would not return if it
    // kept running.
    sidecar.process().close_stdin();
    ASSERT_OK_AND_ASSIGN(auto status, sidecar.process().wait());
    EXPECT_EQ(status.code, 0);
}

}  // namespace
}  // namespace halvo::testing
