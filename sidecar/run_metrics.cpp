/*
 * Turns elapsed times and a provider URL into the figures a run reports. Each HTTP request or tool
 * call is folded into a count, a sum and a maximum, so no list of samples is kept. The JSON step
 * only copies fields, so whoever owns the run must fill in the plain totals first.
 */
#include "run_metrics.h"

#include <algorithm>

namespace halvo::sidecar {

uint64_t ms_since(SteadyClock::time_point since) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - since).count();
    // A start point later than now gives a negative count, which would wrap to a huge number when
    // made unsigned.
    return ms < 0 ? 0 : uint64_t(ms);
}

void RunMetrics::add_http(uint64_t total_ms, uint64_t header_ms) {
    // Keeps the subtraction below from wrapping: a total of 120 with headers at 150 counts as 120
    // for headers and 0 for the body.
    header_ms = std::min(header_ms, total_ms);
    uint64_t body_ms = total_ms - header_ms;
    ++httpRequestCount;
    httpTotalMs += total_ms;
    httpMaxMs = std::max(httpMaxMs, total_ms);
    httpHeaderTotalMs += header_ms;
    httpHeaderMaxMs = std::max(httpHeaderMaxMs, header_ms);
    httpBodyTotalMs += body_ms;
    httpBodyMaxMs = std::max(httpBodyMaxMs, body_ms);
}

void RunMetrics::add_tool(uint64_t exec_ms) {
    ++toolCallCount;
    toolExecTotalMs += exec_ms;
    toolExecMaxMs = std::max(toolExecMaxMs, exec_ms);
}

nlohmann::json to_json(const RunMetrics& m) {
    return nlohmann::json{
        {"endpointKind", m.endpointKind},
        {"totalMs", m.totalMs},
        {"providerMs", m.providerMs},
        {"contextPrepMs", m.contextPrepMs},
        {"httpRequestCount", m.httpRequestCount},
        {"httpTotalMs", m.httpTotalMs},
        {"httpMaxMs", m.httpMaxMs},
        {"httpHeaderTotalMs", m.httpHeaderTotalMs},
        {"httpHeaderMaxMs", m.httpHeaderMaxMs},
        {"httpBodyTotalMs", m.httpBodyTotalMs},
        {"httpBodyMaxMs", m.httpBodyMaxMs},
        {"toolLoopCount", m.toolLoopCount},
        {"toolCallCount", m.toolCallCount},
        {"toolExecTotalMs", m.toolExecTotalMs},
        {"toolExecMaxMs", m.toolExecMaxMs},
        {"promptChars", m.promptChars},
        {"historyTurns", m.historyTurns},
        {"historyChars", m.historyChars},
        {"notesFileCount", m.notesFileCount},
        {"attachmentCount", m.attachmentCount},
        {"responseChars", m.responseChars},
        {"providerReturnToDoneMs", m.providerReturnToDoneMs},
    };
}

std::string endpoint_kind_for_url(std::string_view url) {
    if (url.empty()) return {};
    auto scheme = url.find("://");
    std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    std::string_view host;
    if (rest.starts_with("[")) {
        // Brackets shield the colons of an IPv6 address: "[::1]:80" has "]" at 4, so 3 characters
        // are taken, "::1".
        host = rest.substr(1, rest.find(']') - 1);
    } else {
        host = rest.substr(0, rest.find(':'));
    }
    std::string lower(host);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    // The digits-and-dots test keeps a name such as "127.example.com" from passing as loopback.
    bool ipv4_loopback = lower.starts_with("127.") && lower.find_first_not_of("0123456789.") == std::string::npos;
    if (lower == "localhost" || ipv4_loopback || lower == "::1" || lower.ends_with(".localhost")) return "local";
    if (lower == "api.openai.com") return "openai";
    // The dot in the suffix keeps out hosts that merely end in the same letters, such as
    // "notopenrouter.ai".
    if (lower == "openrouter.ai" || lower.ends_with(".openrouter.ai")) return "openrouter";
    return "other";
}

}  // namespace halvo::sidecar
