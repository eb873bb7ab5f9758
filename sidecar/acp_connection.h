// One ACP agent process and the JSON-RPC 2.0 conversation on its standard streams (one JSON
// message per line). Our request ids and the agent's are separate spaces: a message with a
// "method" is the agent's (request or notification), one without is the answer to ours.
//
// The agent runs in a process group of its own and gets SIGKILL when the thread that started it
// ends, so it dies with the sidecar even when the sidecar is killed; start it from a thread that
// lives as long as the sidecar (AcpAgents does).
//
// Thread safety: every member may be called from any thread. Handlers run on the reading thread
// (or on threads they start) and must not block it for long: requests from the agent are handed
// to `on_agent_request` whose answer may be sent later with respond().
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/process.h"
#include "core/result.h"

namespace halvo::sidecar {

// The most JSON values one agent message may hold (every null, boolean, number, text, list and
// object counts). A real message holds a few to a few thousand: a tool call, its diff (two texts
// however long), a plan of some dozens of entries; even a tool's output listing a 4 MiB note's
// lines one text each (some 100,000 lines of 40 bytes) fits. Building a value costs an allocation
// and up to ~100 bytes, so at the bound one message's tree stays near 25 MiB and a fraction of a
// second; the parse stops at the first value past it.
inline constexpr size_t k_max_agent_message_values = size_t(1) << 18;

// Lists and objects within one another in one agent message: a tool call is a few levels deep,
// and the values are copied and written by functions that call themselves once per level.
inline constexpr int k_max_agent_message_depth = 128;

struct RpcError {
    int64_t code = 0;
    std::string message;
};

// The outcome of one of our requests: its result, or the agent's error, or a local failure
// (timeout, agent gone) as an Error.
struct RpcReply {
    std::optional<nlohmann::json> result;
    std::optional<RpcError> error;
};

struct AgentLaunch {
    std::string command;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;  // added to the sidecar's own environment
    std::string cwd;
};

class AcpConnection {
public:
    using NotificationHandler = std::function<void(const std::string& method, const nlohmann::json& params)>;
    // Answers the agent's request; return nullopt to answer later with respond().
    using RequestHandler = std::function<void(const nlohmann::json& id, const std::string& method,
                                              const nlohmann::json& params)>;

    // Starts the agent. Errors: the spawn's text.
    static Result<std::shared_ptr<AcpConnection>> start(const AgentLaunch& launch, NotificationHandler on_notification,
                                                        RequestHandler on_request);
    ~AcpConnection();
    AcpConnection(const AcpConnection&) = delete;
    AcpConnection& operator=(const AcpConnection&) = delete;

    // Sends a request and waits for its answer. Errors: "the agent did not answer {method} within
    // {N} s", "the agent stopped" (it exited or closed its output), "the agent's input is closed".
    Result<RpcReply> request(const std::string& method, const nlohmann::json& params, std::chrono::milliseconds timeout);
    Result<void> notify(const std::string& method, const nlohmann::json& params);
    void respond(const nlohmann::json& id, const nlohmann::json& result);
    void respond_error(const nlohmann::json& id, int64_t code, const std::string& message);

    bool alive() const;
    // Ends the agent and its process group (SIGTERM, then SIGKILL), and fails waiting requests.
    void stop();

    pid_t pid() const { return m_pid; }

private:
    AcpConnection() = default;
    void read_loop();
    // The line's message, or a discarded value when there is none to handle: text that is not JSON
    // is dropped; a message past the bounds is refused with an error answer when it is a request,
    // and comes back as an error answer when it answers one of ours.
    nlohmann::json read_message(std::string_view line);
    void handle_message(const nlohmann::json& message);
    void fail_pending();
    Result<void> send(const nlohmann::json& message);

    std::unique_ptr<Process> m_process;
    pid_t m_pid = 0;
    NotificationHandler m_on_notification;
    RequestHandler m_on_request;

    std::mutex m_write_mutex;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    int64_t m_next_id = 1;
    std::map<int64_t, std::optional<RpcReply>> m_pending;
    bool m_closed = false;
    std::thread m_reader;
};

}  // namespace halvo::sidecar
