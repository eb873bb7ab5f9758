// OpenAI-compatible streamed chat completions ("openai-api", "openrouter-api", "halvo-cloud").
#include <fmt/format.h>

#include "chat_provider.h"
#include "core/json_reader.h"

namespace halvo::sidecar {

namespace {

using nlohmann::json;

// Keeps the whole conversation as the request's "messages" array and sends all of it with each
// turn, because the API is given no other memory of earlier ones. The constructor lays down the
// system prompt, the history and the user's turn. After a turn with tool calls the caller adds the
// assistant turn, then the tool results, and calls send_turn() again.
class OpenAiChat final : public ChatProvider {
public:
    OpenAiChat(ProviderCall call, ConversationStart start) : m_call(std::move(call)), m_tools(std::move(start.tools)) {
        if (!start.system_prompt.empty()) m_messages.push_back({{"role", "system"}, {"content", start.system_prompt}});
        for (const auto& turn : start.history) m_messages.push_back({{"role", turn.role}, {"content", turn.content}});
        // Without images the content is a plain string; with them it becomes a list of parts, the
        // text first, each image as a data URL such as "data:image/png;base64,...".
        if (start.images.empty()) {
            m_messages.push_back({{"role", "user"}, {"content", start.user_text}});
        } else {
            json content = json::array({{{"type", "text"}, {"text", start.user_text}}});
            for (const auto& image : start.images)
                content.push_back({{"type", "image_url"},
                                   {"image_url", {{"url", fmt::format("data:{};base64,{}", image.mime, image.base64)}}}});
            m_messages.push_back({{"role", "user"}, {"content", std::move(content)}});
        }
    }

    Result<TurnResult> send_turn(const TurnOptions& options, const TextSink& on_text) override {
        json body = {{"model", m_call.model}, {"stream", true}};
        // Lent to the request rather than copied: the conversation is the largest thing a run holds.
        body["messages"] = std::move(m_messages);
        if (options.tools_defined && !m_tools.empty()) {
            json tools = json::array();
            for (const auto& tool : m_tools)
                tools.push_back({{"type", "function"},
                                 {"function", {{"name", tool.name},
                                               {"description", tool.description},
                                               {"parameters", tool.parameters}}}});
            body["tools"] = std::move(tools);
            // When calls are not allowed the definitions still go along, and "none" tells the
            // model to answer in text.
            body["tool_choice"] = options.tools_allowed ? "auto" : "none";
        }
        const auto& settings = *m_call.settings;
        if (!settings.service_tier.empty()) body["service_tier"] = settings.service_tier;
        if (settings.kind == "openrouter-api" && !settings.openrouter_provider_slug.empty())
            body["provider"] = {{"order", json::array({settings.openrouter_provider_slug})},
                                {"allow_fallbacks", settings.openrouter_allow_fallbacks.value_or(true)}};

        HttpHeaders headers;
        // A server that needs no key gets no Authorization header at all, rather than an empty
        // one.
        if (!m_call.api_key.empty()) headers.emplace_back("Authorization", "Bearer " + m_call.api_key);
        if (settings.kind == "openrouter-api") headers.emplace_back("X-Title", "Halvo");

        // Reads one event of the stream. It answers false after an error event, or when `stream`
        // does not take a piece of text or of a call; events it has no use for are passed over
        // with true.
        auto turn = stream_turn(m_call, headers, body, "call_", [&](const SseEvent& event, TurnStream& stream) {
            // Tested before parsing, since this end mark is not JSON.
            if (event.data == "[DONE]") {
                stream.finished = true;
                return true;
            }
            json chunk = parse_json_or_discarded(event.data);
            if (chunk.is_discarded() || !chunk.is_object()) return true;  // keep-alives and oddities
            if (chunk.contains("error") || event.event == "error") {
                stream.error = error_message_from_body(event.data);
                return false;
            }
            auto choices = chunk.find("choices");
            if (choices == chunk.end() || !choices->is_array()) return true;
            for (const auto& choice : *choices) {
                if (!choice.is_object()) continue;
                // Sets the same flag as "[DONE]", so a stream that closes without that mark is
                // finished too. Reading goes on, because the same choice may still carry a delta.
                if (auto reason = choice.find("finish_reason"); reason != choice.end() && reason->is_string())
                    stream.finished = true;
                auto delta = choice.find("delta");
                if (delta == choice.end() || !delta->is_object()) continue;
                std::string text = text_member(*delta, "content");
                if (!text.empty()) {
                    // The text is passed on only after `stream` has taken it, so the user sees
                    // nothing that the turn does not hold.
                    if (!stream.add_text(text)) return false;
                    on_text(text);
                }
                auto tool_deltas = delta->find("tool_calls");
                if (tool_deltas == delta->end() || !tool_deltas->is_array()) continue;
                for (const auto& piece : *tool_deltas) {
                    if (!piece.is_object()) continue;
                    // A call arrives in pieces, its arguments cut anywhere, and the index says
                    // which call a piece belongs to. A piece without one is given the number of
                    // calls gathered so far: with two calls, index 2.
                    auto index_member = piece.find("index");
                    int64_t index = index_member != piece.end() && index_member->is_number_integer()
                                        ? index_member->get<int64_t>()
                                        : int64_t(stream.calls.size());
                    auto function = piece.find("function");
                    bool has_function = function != piece.end() && function->is_object();
                    if (!stream.add_to_call(index, text_member(piece, "id"),
                                            has_function ? text_member(*function, "name") : std::string(),
                                            has_function ? text_member(*function, "arguments") : std::string()))
                        return false;
                }
            }
            return true;
        });
        // Takes the conversation back whether the turn succeeded or failed. Without this,
        // m_messages would stay null and the next turn would lose all that came before.
        m_messages = std::move(body["messages"]);
        return turn;
    }

    // A turn of tool calls alone has null content. The arguments go back as the very string the
    // model sent, even if it does not parse.
    void add_assistant_turn(const TurnResult& turn) override {
        json message = {{"role", "assistant"}, {"content", turn.text.empty() ? json(nullptr) : json(turn.text)}};
        if (!turn.tool_calls.empty()) {
            json calls = json::array();
            for (const auto& call : turn.tool_calls)
                calls.push_back({{"id", call.id},
                                 {"type", "function"},
                                 {"function", {{"name", call.name}, {"arguments", call.arguments}}}});
            message["tool_calls"] = std::move(calls);
        }
        m_messages.push_back(std::move(message));
    }

    // Each result names its call by id, so these messages must follow the assistant turn that
    // holds those calls.
    void add_tool_results(const std::vector<ToolOutcome>& outcomes) override {
        for (const auto& outcome : outcomes)
            m_messages.push_back({{"role", "tool"}, {"tool_call_id", outcome.call.id}, {"content", outcome.result}});
    }

private:
    ProviderCall m_call;
    std::vector<ToolSpec> m_tools;
    // Lent to the request body while send_turn() runs, so nothing may be added from within
    // on_text.
    json m_messages = json::array();
};

}  // namespace

std::unique_ptr<ChatProvider> make_openai_chat(ProviderCall call, ConversationStart start) {
    return std::make_unique<OpenAiChat>(std::move(call), std::move(start));
}

}  // namespace halvo::sidecar
