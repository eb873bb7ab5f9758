// What a run measures, sent with its "done" line: the endpoint kind and 21 counters, every
// counter a JSON integer.
//
// Thread safety: one RunMetrics per run, used by that run's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace halvo::sidecar {

using SteadyClock = std::chrono::steady_clock;

uint64_t ms_since(SteadyClock::time_point since);

struct RunMetrics {
    std::string endpointKind;
    uint64_t totalMs = 0;
    uint64_t providerMs = 0;
    uint64_t contextPrepMs = 0;
    uint64_t httpRequestCount = 0;
    uint64_t httpTotalMs = 0;
    uint64_t httpMaxMs = 0;
    uint64_t httpHeaderTotalMs = 0;
    uint64_t httpHeaderMaxMs = 0;
    uint64_t httpBodyTotalMs = 0;
    uint64_t httpBodyMaxMs = 0;
    uint64_t toolLoopCount = 0;
    uint64_t toolCallCount = 0;
    uint64_t toolExecTotalMs = 0;
    uint64_t toolExecMaxMs = 0;
    uint64_t promptChars = 0;
    uint64_t historyTurns = 0;
    uint64_t historyChars = 0;
    uint64_t notesFileCount = 0;
    uint64_t attachmentCount = 0;
    uint64_t responseChars = 0;
    uint64_t providerReturnToDoneMs = 0;

    void add_http(uint64_t total_ms, uint64_t header_ms);
    void add_tool(uint64_t exec_ms);
};

nlohmann::json to_json(const RunMetrics& metrics);

// "local" for a loopback host (localhost, 127.0.0.0/8, ::1), "openai" and "openrouter" for those
// services' hosts, "other" for any other, "" for no URL.
std::string endpoint_kind_for_url(std::string_view url);

}  // namespace halvo::sidecar
