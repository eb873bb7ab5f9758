// The sidecar's line protocol as the back end reads it: the framing of an output line and the two
// records read from event lines (`SidecarRunEvent`, `SidecarAgentMessage`).
//
// Record rules: camelCase keys, unknown keys ignored, a repeated key or a value of another JSON
// type makes the record unreadable; for optional values absent and null are the same. A JSON
// array holding the fields by position is read as the record too. Plain values; reentrant.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json_reader.h"
#include "core/result.h"
#include "runs/ai_run_metrics.h"

namespace halvo {

inline constexpr std::string_view k_sidecar_ready_line = "SIDECAR_READY";

// The line's bytes decoded as UTF-8 (invalid sequences as U+FFFD) without Unicode white space at
// both ends; none when nothing is left.
std::optional<std::string> read_event_line(std::string_view bytes);

struct SidecarRunEvent {
    std::string type;
    std::optional<std::string> runId;
    std::optional<std::string> providerSessionId;
    std::optional<std::string> error;
    std::optional<AiRunMetrics> metrics;
    // Why `metrics` was present but unreadable and dropped; the rest of the event still counts.
    std::optional<std::string> invalid_metrics;
};

// Error: the reason the record is unreadable.
Result<SidecarRunEvent> read_sidecar_run_event(const JsonNode& node);

struct SidecarAgentMessage {
    std::string type;
    std::optional<std::string> runId;
    std::optional<JsonNode> data;
};

Result<SidecarAgentMessage> read_sidecar_agent_message(const JsonNode& node);

// A piece of reply text an agent message carries. A "result" piece repeats the streamed answer,
// so its holder keeps it only when a run streamed nothing else.
struct AgentTextPiece {
    enum class Kind { Streamed, Result };
    Kind kind = Kind::Streamed;
    std::string text;
};

// The piece of "agent_message" `data`: "text" → `text`, "result" → `result`, "assistant" → the
// `text` of the text elements of `message.content`, joined without separator. None for anything
// else and for an empty piece.
std::optional<AgentTextPiece> agent_text_piece(const JsonNode& data);

}  // namespace halvo
