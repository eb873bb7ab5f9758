// One conversation with an HTTP model provider, in the provider's own wire format, and the
// streamed call both formats share.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "http/http_client.h"
#include "http/sse_reader.h"
#include "provider_endpoints.h"
#include "query_request.h"
#include "run_limits.h"
#include "run_metrics.h"
#include "vault_tools.h"

namespace halvo::sidecar {

struct ToolCall {
    std::string id;
    std::string name;
    std::string arguments;  // JSON text as the model wrote it
};

struct TurnResult {
    std::string text;
    std::vector<ToolCall> tool_calls;
    bool cancelled = false;
};

struct ToolOutcome {
    ToolCall call;
    std::string result;
};

// What one turn may do.
struct TurnOptions {
    bool tools_defined = false;  // send the tool definitions at all
    bool tools_allowed = false;  // the model may call them in this turn
};

using TextSink = std::function<void(std::string_view text)>;

class ChatProvider {
public:
    virtual ~ChatProvider() = default;
    // Sends the conversation, streams the reply's text to `on_text` and answers the whole turn.
    // Errors: the provider's error text (transport, status, error event, cut-off stream).
    virtual Result<TurnResult> send_turn(const TurnOptions& options, const TextSink& on_text) = 0;
    virtual void add_assistant_turn(const TurnResult& turn) = 0;
    virtual void add_tool_results(const std::vector<ToolOutcome>& outcomes) = 0;
};

struct ConversationStart {
    std::string system_prompt;
    std::vector<HistoryTurn> history;
    std::string user_text;
    struct Image {
        std::string mime;
        std::string base64;
    };
    std::vector<Image> images;
    std::vector<ToolSpec> tools;
};

// Everything a provider needs to make its calls. Not owned; lives for the run.
struct ProviderCall {
    const HttpClient* client = nullptr;
    std::string url;
    std::string api_key;
    std::string model;
    std::string label;
    const ProviderSettings* settings = nullptr;
    const std::atomic<bool>* cancel = nullptr;
    RunMetrics* metrics = nullptr;
    RunBudget* budget = nullptr;  // none: no limits (tests of one call)
};

std::unique_ptr<ChatProvider> make_openai_chat(ProviderCall call, ConversationStart start);
std::unique_ptr<ChatProvider> make_anthropic_chat(ProviderCall call, ConversationStart start);

// POSTs `body` as JSON with `headers` and feeds the SSE stream to `on_event` (answer false to
// stop). Adds the call to the metrics. Answers whether the stream was cancelled. Errors: the
// transport's text, or for a status that is not 2xx "{label} request failed ({status}): {message}"
// with the message read from the JSON error body when there is one; "{label} stream sent an event
// longer than the 8 MiB limit" (k_max_event_bytes); "{label} run took longer than the 30-minute
// limit" once the budget's deadline has passed (the stream is cut there); "{label} conversation is
// longer than the 32 MiB limit" when the body is (k_max_conversation_bytes; nothing is sent).
Result<bool> post_sse(const ProviderCall& call, const HttpHeaders& headers, const nlohmann::json& body,
                      const std::function<bool(const SseEvent&)>& on_event);

// What a streamed turn gathers from its events, within the run's limits.
struct TurnStream {
    TurnResult turn;
    std::map<int64_t, ToolCall> calls;  // by the provider's index, so the order is the model's
    std::optional<std::string> error;   // the stream's own error event
    bool finished = false;              // the provider said the answer is complete
    RunBudget* budget = nullptr;        // the run's; none: no limits
    uint64_t tool_call_bytes = 0;       // held by `calls`, counted against k_max_tool_call_bytes
    std::optional<std::string> limit_error;  // the limit the stream passed: stop reading

    // Adds a piece of reply text to the turn. False, adding nothing and setting `limit_error`,
    // when the run's reply would pass k_max_reply_bytes.
    bool add_text(std::string_view text);
    // Adds to the call at the provider's `index`, made when new: a non-empty `id` replaces its
    // id, `name` and `arguments` are appended. False, setting `limit_error`, when the turn's calls
    // would pass k_max_tool_call_bytes (their text and k_tool_call_entry_bytes for each).
    bool add_to_call(int64_t index, std::string_view id, std::string_view name, std::string_view arguments);
};

// Posts the turn as `post_sse` does, feeding each event with the turn's state to `on_event`, and
// settles it: a cancelled run answers `cancelled`, otherwise the text and the tool calls in index
// order, a call without an id named "{id_prefix}{index}". Errors: `post_sse`'s, "{label} stream
// failed: {message}" after an error event, "{label} stream ended before the answer was complete",
// "{label} reply is longer than the 8 MiB limit", "{label} tool calls of one turn are longer than
// the 8 MiB limit" (what was gathered is dropped: nothing of the turn is carried out).
Result<TurnResult> stream_turn(const ProviderCall& call, const HttpHeaders& headers, const nlohmann::json& body,
                               std::string_view id_prefix,
                               const std::function<bool(const SseEvent&, TurnStream&)>& on_event);

// The message of a JSON error body ({"error":{"message":...}}, {"error":"..."}, {"message":...}),
// or the body itself cut short.
std::string error_message_from_body(std::string_view body);

}  // namespace halvo::sidecar
