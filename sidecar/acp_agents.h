// The ACP side of the sidecar: runs ("query" with an "acp" provider) and sign-in ("auth_prepare",
// "authenticate", "auth_disconnect") against ACP agents.
//
// One agent process per distinct launch (command, arguments, environment), started on first use, reused by later requests and
// ended after 10 idle minutes. The agent reads and writes files only inside the run's notes
// folder; its permission requests are answered by policy (permission_policy.h): allow once for
// thinking, and for reading, searching and edits that stay in the notes folder, reject the rest,
// "cancelled" once the run was aborted.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "line_writer.h"
#include "query_request.h"
#include "run_registry.h"

namespace halvo::sidecar {

class AcpConnection;
struct AcpAgent;

class AcpAgents {
public:
    explicit AcpAgents(LineWriter& writer);
    ~AcpAgents();
    AcpAgents(const AcpAgents&) = delete;
    AcpAgents& operator=(const AcpAgents&) = delete;

    void run_query(const QueryRequest& query, RunHandle& run);
    void auth_prepare(const nlohmann::json& request);
    void authenticate(const nlohmann::json& request);
    void auth_disconnect(const nlohmann::json& request);

    // Ends every agent (and what it started).
    void shutdown();

private:
    Result<std::shared_ptr<AcpAgent>> agent_for(const ProviderSettings& settings, const std::string& notes_dir,
                                                bool fresh);
    Result<std::shared_ptr<AcpAgent>> launch(const ProviderSettings& settings, const std::string& notes_dir);
    void idle_loop();

    LineWriter& m_writer;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::map<std::string, std::shared_ptr<AcpAgent>> m_agents;
    bool m_stopping = false;
    std::thread m_keeper;  // starts agents (so they outlive request threads) and ends idle ones
    std::vector<std::function<void()>> m_launch_queue;
};

}  // namespace halvo::sidecar
