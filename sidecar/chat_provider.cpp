/*
 * Carries one streamed model call from JSON body to settled turn. stream_turn owns the TurnStream
 * and hands post_sse a callback; post_sse sends the request and feeds the chunks to an SseReader,
 * whose events reach the provider's handler, which fills the TurnStream through add_text and
 * add_to_call. A handler stops the stream by answering false, and the reason is left in the
 * TurnStream, so stream_turn reads the possible reasons in a fixed order once post_sse is back.
 * Size and time limits apply when the call has a budget.
 */
#include "chat_provider.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "core/json_reader.h"

namespace halvo::sidecar {

using nlohmann::json;

// Tries the nested error first, then a top-level message: {"error":{"code":5},"message":"busy"}
// gives "busy", because the error object has no message of its own.
std::string error_message_from_body(std::string_view body) {
    json value = parse_json_or_discarded(body);
    if (!value.is_discarded() && value.is_object()) {
        auto error = value.find("error");
        if (error != value.end()) {
            if (error->is_string()) return error->get<std::string>();
            if (error->is_object()) {
                std::string message = text_member(*error, "message");
                if (!message.empty()) return message;
            }
        }
        std::string message = text_member(value, "message");
        if (!message.empty()) return message;
    }
    // Anything else, such as an HTML page, is quoted up to 300 bytes; a body of line ends and
    // spaces gives "no details".
    std::string text(body.substr(0, 300));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text.empty() ? std::string("no details") : text;
}

bool TurnStream::add_text(std::string_view text) {
    if (budget) {
        // reply_bytes lives in the run's budget, so it adds up over the turns. Reaching the limit
        // exactly is allowed: with 3 bytes left, a piece of 3 is taken and one of 4 refused.
        if (budget->reply_bytes + text.size() > k_max_reply_bytes) {
            limit_error = fmt::format("reply is longer than the {} limit", size_text(k_max_reply_bytes));
            return false;
        }
        budget->reply_bytes += text.size();
    }
    turn.text += text;
    return true;
}

// A call's node in the map (tree links and colour, the allocator's header), its slot in the settled
// list, and a made-up id ("call_" and up to 19 digits) past the short-string buffer.
static_assert(k_tool_call_entry_bytes >= sizeof(std::map<int64_t, ToolCall>::value_type) + 4 * sizeof(void*) +
                                             2 * sizeof(size_t) + sizeof(ToolCall) + 32,
              "k_tool_call_entry_bytes must cover what holding one tool call costs");

bool TurnStream::add_to_call(int64_t index, std::string_view id, std::string_view name, std::string_view arguments) {
    auto found = calls.find(index);
    bool is_new = found == calls.end();
    // A new id replaces the one held.
    uint64_t freed = is_new || id.empty() ? 0 : found->second.id.size();
    uint64_t adding = (is_new ? k_tool_call_entry_bytes : 0) + id.size() + name.size() + arguments.size();
    // Checked before the map is touched, so a refused call leaves no entry. Replacing a 10-byte id
    // with a 12-byte one adds 2; the subtraction cannot wrap, since the old id was counted when it
    // was stored.
    if (budget && tool_call_bytes - freed + adding > k_max_tool_call_bytes) {
        limit_error = fmt::format("tool calls of one turn are longer than the {} limit", size_text(k_max_tool_call_bytes));
        return false;
    }
    tool_call_bytes = tool_call_bytes - freed + adding;
    ToolCall& call = is_new ? calls[index] : found->second;
    if (!id.empty()) call.id = std::string(id);
    call.name += name;
    call.arguments += arguments;
    return true;
}

Result<bool> post_sse(const ProviderCall& call, const HttpHeaders& headers, const json& body,
                      const std::function<bool(const SseEvent&)>& on_event) {
    HttpRequest request;
    request.method = "POST";
    request.url = call.url;
    request.headers = headers;
    request.headers.emplace_back("Content-Type", "application/json");
    request.headers.emplace_back("Accept", "text/event-stream");
    // Invalid UTF-8 is replaced in the output; the default handler would make dump throw.
    request.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    if (call.budget && request.body.size() > k_max_conversation_bytes)
        return Error(fmt::format("{} conversation is longer than the {} limit", call.label,
                                 size_text(k_max_conversation_bytes)));

    auto started = SteadyClock::now();
    // False without a budget, which also keeps time_limit_error from reading a null one.
    auto past_deadline = [&] { return call.budget && SteadyClock::now() >= call.budget->deadline; };
    auto time_limit_error = [&] {
        return Error(fmt::format("{} run took longer than the {} limit", call.label,
                                 time_limit_text(call.budget->time_limit)));
    };
    if (past_deadline()) return time_limit_error();

    SseReader reader(on_event, call.budget ? k_max_event_bytes : 0);
    HttpStreamOptions options;
    options.stall_timeout = std::chrono::milliseconds(stall_timeout_ms());
    options.cancel = call.cancel;
    if (call.budget) {
        // Rounded up so that the timeout does not fire ahead of the deadline: 1000.4 ms left
        // becomes 1001. Otherwise past_deadline could still be false afterwards and the cut would
        // be reported as a plain request failure.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(call.budget->deadline - started);
        options.total_timeout = std::max(left, std::chrono::milliseconds(1));
    }
    std::optional<std::string> handler_failure;
    // Nothing may throw through libcurl's frames: a fault while reading becomes the call's error.
    auto on_chunk = [&](std::string_view chunk) {
        try {
            return reader.feed(chunk);
        } catch (const std::exception& e) {
            handler_failure = e.what();
            return false;
        }
    };
    auto result = call.client->stream(request, on_chunk, options);
    uint64_t total_ms = ms_since(started);
    if (!result.ok()) {
        call.metrics->add_http(total_ms, total_ms);
        if (past_deadline()) return time_limit_error();
        return Error(fmt::format("{} request failed: {}", call.label, result.error().message()));
    }
    call.metrics->add_http(total_ms, uint64_t(result->header_time.count()));
    // A throw in on_chunk also ends the stream with false, so its cause is looked at before
    // `cancelled`, which answers a bare true.
    if (handler_failure) return Error(fmt::format("{} stream could not be read: {}", call.label, *handler_failure));
    if (reader.too_long())
        return Error(fmt::format("{} stream sent an event longer than the {} limit", call.label,
                                 size_text(k_max_event_bytes)));
    if (result->cancelled) return true;
    if (!result->success())
        return Error(fmt::format("{} request failed ({}): {}", call.label, result->status,
                                 error_message_from_body(result->error_body)));
    try {
        // This runs outside libcurl's frames, so a throw can be turned into the error directly.
        if (!reader.finish()) return true;
    } catch (const std::exception& e) {
        return Error(fmt::format("{} stream could not be read: {}", call.label, e.what()));
    }
    return false;
}

Result<TurnResult> stream_turn(const ProviderCall& call, const HttpHeaders& headers, const json& body,
                               std::string_view id_prefix,
                               const std::function<bool(const SseEvent&, TurnStream&)>& on_event) {
    TurnStream stream;
    stream.budget = call.budget;
    bool stopped = TRY(post_sse(call, headers, body, [&](const SseEvent& event) { return on_event(event, stream); }));
    // A passed limit, a cancelled run and an error event can each stop the stream early. They are
    // told apart here, before the check on `stopped` would call them all an incomplete answer.
    if (stream.limit_error) return Error(fmt::format("{} {}", call.label, *stream.limit_error));
    if (call.cancel && call.cancel->load()) {
        stream.turn.cancelled = true;
        // Keeps the text received so far but no tool calls, which are still in stream.calls.
        return std::move(stream.turn);
    }
    if (stream.error) return Error(fmt::format("{} stream failed: {}", call.label, *stream.error));
    if (stopped || !stream.finished)
        return Error(fmt::format("{} stream ended before the answer was complete", call.label));
    stream.turn.tool_calls.reserve(stream.calls.size());
    for (auto& [index, tool_call] : stream.calls) {
        // With the prefix "toolu_" and index 2 the id becomes "toolu_2", so the call's result can
        // still be matched to it.
        if (tool_call.id.empty()) tool_call.id = fmt::format("{}{}", id_prefix, index);
        stream.turn.tool_calls.push_back(std::move(tool_call));
    }
    return std::move(stream.turn);
}

}  // namespace halvo::sidecar
