// Routes each request line to its handler. Runs and other slow requests go to threads of their
// own, so a run never holds up another request; an "abort" is handled at once on the reading
// thread, in line order, so it always finds a run whose "query" came before it.
//
// Thread safety: handle_line() is called by the one reading thread; shutdown() by that thread
// once standard input has closed.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "acp_agents.h"
#include "http/http_client.h"
#include "line_writer.h"
#include "run_registry.h"

namespace halvo::sidecar {

class RequestRouter {
public:
    explicit RequestRouter(LineWriter& writer);

    void handle_line(std::string_view line);

    // Aborts every run and closes the writer: nothing is written afterwards.
    void shutdown();

private:
    void start_query(const nlohmann::json& request);
    void abort_run(const nlohmann::json& request);
    void describe_providers(const nlohmann::json& request);
    void answer_auth(const nlohmann::json& request, const std::string& type);

    LineWriter& m_writer;
    RunRegistry m_runs;
    HttpClient m_client;
    AcpAgents m_acp;
};

}  // namespace halvo::sidecar
