// Measurements of one AI run, as the sidecar reports them with a run's closing event, plus the
// two times the back end adds while recording the run's end.
//
// Plain values; reentrant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json_reader.h"
#include "core/result.h"

namespace halvo {

struct AiRunMetrics {
    std::optional<std::string> endpointKind;
    std::optional<uint64_t> totalMs;
    std::optional<uint64_t> providerMs;
    std::optional<uint64_t> contextPrepMs;
    std::optional<uint64_t> httpRequestCount;
    std::optional<uint64_t> httpTotalMs;
    std::optional<uint64_t> httpMaxMs;
    std::optional<uint64_t> httpHeaderTotalMs;
    std::optional<uint64_t> httpHeaderMaxMs;
    std::optional<uint64_t> httpBodyTotalMs;
    std::optional<uint64_t> httpBodyMaxMs;
    std::optional<uint64_t> toolLoopCount;
    std::optional<uint64_t> toolCallCount;
    std::optional<uint64_t> toolExecTotalMs;
    std::optional<uint64_t> toolExecMaxMs;
    std::optional<uint64_t> promptChars;
    std::optional<uint64_t> historyTurns;
    std::optional<uint64_t> historyChars;
    std::optional<uint64_t> notesFileCount;
    std::optional<uint64_t> attachmentCount;
    std::optional<uint64_t> responseChars;
    std::optional<uint64_t> providerReturnToDoneMs;
    // Set by the back end: time spent recording the run's end, and until the analytics call.
    std::optional<uint64_t> persistMs;
    std::optional<uint64_t> analyticsQueueMs;

    bool operator==(const AiRunMetrics&) const = default;
};

// Reads the metrics object (or an array of its 24 values by position). Unknown keys are ignored;
// null is absent. A counter must be a JSON integer from 0 to 2^64-1. Errors: "duplicate field
// `{key}`", "invalid type: {found}, expected u64", "invalid value: integer `{n}`, expected u64",
// "invalid type: {found}, expected a string", "invalid length {n}, expected 24 values".
Result<AiRunMetrics> read_ai_run_metrics(const JsonNode& node);

// Present metrics under snake_case names ("total_ms", "provider_ms", ...; the back end's two as
// "backend_persist_ms" and "backend_analytics_queue_ms"), in field order; absent ones left out.
nlohmann::ordered_json ai_run_metrics_properties(const AiRunMetrics& metrics);

}  // namespace halvo
