// The conversation with an agent, against a stand-in agent run by the shell: once it has read our
// first request it writes the lines of a file, then sends back every answer it reads as the params
// of an "echo" notification.
#include "acp_connection.h"

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace halvo::sidecar {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;
using testing::write_file;

constexpr const char* k_echo_agent =
    R"(IFS= read -r first; cat "$1"; while IFS= read -r answer; do printf '{"jsonrpc":"2.0","method":"echo","params":%s}\n' "$answer"; done)";

// What the connection handed on and what the agent got back.
struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> requests;       // "{id} {method}"
    std::vector<json> request_params;
    std::vector<std::string> notifications;  // methods other than "echo"
    std::vector<json> answers;               // what the agent read, in order

    // Waits for an answer to `id`; the bound is only there to end a failing test.
    bool answered(const json& id) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::minutes(2), [&] {
            for (const auto& answer : answers)
                if (answer.value("id", json()) == id) return true;
            return false;
        });
    }
};

std::string message(const json& id, const std::string& method, const std::string& params) {
    std::string line = R"({"jsonrpc":"2.0",)";
    if (!id.is_null()) line += R"("id":)" + id.dump() + ",";
    return line + R"("method":")" + method + R"(","params":)" + params + "}\n";
}

// A list of `count` ones.
std::string ones(size_t count) {
    std::string out = "[";
    for (size_t i = 0; i < count; ++i) out += i ? ",1" : "1";
    return out + "]";
}

std::string nested(int levels) { return std::string(size_t(levels), '[') + std::string(size_t(levels), ']'); }

TEST(AcpConnection, MessagesPastTheBoundsAreRefusedUnbuiltAndOrdinaryLargeOnesPass) {
    TempDir dir;
    const std::string note((size_t(4) << 20) - 64, 'x');
    const json edit = {{"sessionId", "s"},
                       {"toolCall", {{"toolCallId", "e"}, {"kind", "edit"},
                                     {"content", json::array({{{"type", "diff"}, {"path", "/v/a.md"}, {"oldText", "# A\n"}, {"newText", note}}})},
                                     {"rawInput", {{"file_path", "/v/a.md"}, {"old_string", "# A\n"}, {"new_string", note}}}}}};
    const std::string too_many = R"({"toolCall":{"rawInput":{"paths":)" + ones(k_max_agent_message_values) + "}}}";
    const std::string at_the_bound = R"({"p":)" + ones(k_max_agent_message_values - 8) + "}";
    // Our first request's id is 1.
    std::string lines = R"({"jsonrpc":"2.0","id":1,"result":)" + ones(k_max_agent_message_values) + "}\n";
    lines += message("many", "session/request_permission", too_many);
    // The id after what is too large to build is still read.
    lines += R"({"jsonrpc":"2.0","method":"session/request_permission","params":)" + too_many + R"(,"id":7})" "\n";
    lines += message("deep", "session/request_permission", R"({"toolCall":)" + nested(k_max_agent_message_depth) + "}");
    lines += message(nullptr, "session/update", too_many);  // nobody waits on a notification
    lines += message("edit", "session/request_permission", edit.dump());
    lines += message("full", "session/request_permission", at_the_bound);
    lines += message(nullptr, "session/update", R"({"after":"the large ones"})");
    lines += message("last", "fs/read_text_file", "{}");
    write_file(dir / "lines", lines);

    Seen seen;
    // The agent writes at once: handlers may run before start() returns.
    std::promise<std::shared_ptr<AcpConnection>> started_connection;
    std::shared_future<std::shared_ptr<AcpConnection>> connection = started_connection.get_future().share();
    auto on_notification = [&](const std::string& method, const json& params) {
        std::lock_guard lock(seen.mutex);
        if (method == "echo") seen.answers.push_back(params);
        else seen.notifications.push_back(method);
        seen.changed.notify_all();
    };
    auto on_request = [&](const json& id, const std::string& method, const json& params) {
        {
            std::lock_guard lock(seen.mutex);
            seen.requests.push_back(id.dump() + " " + method);
            seen.request_params.push_back(params);
        }
        connection.get()->respond(id, {{"handled", true}});
    };
    AgentLaunch launch{"/bin/sh", {"-c", k_echo_agent, "sh", (dir / "lines").string()}, {}, dir.path().string()};
    auto started = AcpConnection::start(launch, on_notification, on_request);
    ASSERT_TRUE(started.ok()) << started.error().to_string();
    started_connection.set_value(*started);
    auto ours = (*started)->request("begin", json::object(), std::chrono::minutes(2));
    ASSERT_TRUE(ours.ok()) << ours.error().to_string();
    ASSERT_TRUE(ours->error.has_value()) << "an answer too large to read fails its request at once";
    EXPECT_NE(ours->error->message.find("k_max_agent_message_values"), std::string::npos) << ours->error->message;
    ASSERT_TRUE(seen.answered("last"));

    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.requests, (std::vector<std::string>{R"("edit" session/request_permission)",
                                                       R"("full" session/request_permission)", R"("last" fs/read_text_file)"}));
    ASSERT_EQ(seen.request_params.size(), 3u);
    EXPECT_TRUE(seen.request_params[0] == edit) << "an ordinary large message arrives whole";
    EXPECT_EQ(seen.request_params[1]["p"].size(), k_max_agent_message_values - 8);
    EXPECT_EQ(seen.notifications, (std::vector<std::string>{"session/update"}));

    struct Want {
        json id;
        const char* error;  // a text the refusal names, or null for an answer
    };
    const Want wants[] = {{"many", "k_max_agent_message_values"}, {7, "k_max_agent_message_values"},
                          {"deep", "k_max_agent_message_depth"}, {"edit", nullptr}, {"full", nullptr}, {"last", nullptr}};
    ASSERT_EQ(seen.answers.size(), std::size(wants));
    for (size_t i = 0; i < std::size(wants); ++i) {
        SCOPED_TRACE(wants[i].id.dump());
        const json& answer = seen.answers[i];
        EXPECT_EQ(answer["id"], wants[i].id);
        if (wants[i].error) {
            EXPECT_EQ(answer["error"]["code"], -32600);
            EXPECT_NE(answer["error"]["message"].get<std::string>().find(wants[i].error), std::string::npos) << answer;
        } else {
            EXPECT_EQ(answer["result"], (json{{"handled", true}})) << answer;
        }
    }
    connection.get()->stop();
}

}  // namespace
}  // namespace halvo::sidecar
