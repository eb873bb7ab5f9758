// Anthropic-compatible streamed messages ("anthropic-api", "kimi-coding").
#include <fmt/format.h>

#include "chat_provider.h"
#include "core/json_reader.h"

namespace halvo::sidecar {

namespace {

using nlohmann::json;

// Sent with each request as the anthropic-version header, which the API requires.
constexpr std::string_view k_api_version = "2023-06-01";
// Goes out as max_tokens, the ceiling on what the model may generate in one turn.
constexpr int k_max_tokens = 8192;

// Keeps the conversation as the JSON messages array the API takes, so each send_turn posts the
// whole of it. send_turn does not add the reply: the caller passes it to add_assistant_turn, then
// the results to add_tool_results, before the next send_turn, since a tool_result must follow the
// tool_use it answers.
class AnthropicChat final : public ChatProvider {
public:
    AnthropicChat(ProviderCall call, ConversationStart start)
        : m_call(std::move(call)), m_system(std::move(start.system_prompt)), m_tools(std::move(start.tools)) {
        for (const auto& turn : start.history)
            if (!turn.content.empty()) push_text(turn.role, turn.content);
        // Images go before the text in one user turn. If the history also ends with a user turn,
        // push_content joins the two into one message.
        json content = json::array();
        for (const auto& image : start.images)
            content.push_back({{"type", "image"},
                               {"source", {{"type", "base64"}, {"media_type", image.mime}, {"data", image.base64}}}});
        content.push_back({{"type", "text"}, {"text", start.user_text}});
        push_content("user", std::move(content));
    }

    Result<TurnResult> send_turn(const TurnOptions& options, const TextSink& on_text) override {
        json body = {{"model", m_call.model}, {"max_tokens", k_max_tokens}, {"stream", true}};
        // Lent to the request rather than copied: the conversation is the largest thing a run holds.
        body["messages"] = std::move(m_messages);
        if (!m_system.empty()) body["system"] = m_system;
        if (options.tools_defined && !m_tools.empty()) {
            json tools = json::array();
            for (const auto& tool : m_tools)
                tools.push_back({{"name", tool.name}, {"description", tool.description}, {"input_schema", tool.parameters}});
            body["tools"] = std::move(tools);
            // With "none" the model still sees the definitions but may not call them; "auto"
            // leaves the choice to it.
            body["tool_choice"] = {{"type", options.tools_allowed ? "auto" : "none"}};
        }
        HttpHeaders headers = {{"anthropic-version", std::string(k_api_version)}};
        if (!m_call.api_key.empty()) headers.emplace_back("x-api-key", m_call.api_key);

        // Tool calls are keyed by their content block's index.
        auto turn = stream_turn(m_call, headers, body, "toolu_", [&](const SseEvent& event, TurnStream& stream) {
            json value = parse_json_or_discarded(event.data);
            // Data that is not a JSON object is skipped; answering true keeps the stream going.
            if (value.is_discarded() || !value.is_object()) return true;
            std::string type = text_member(value, "type");
            if (type.empty()) type = event.event;
            if (type == "error") {
                stream.error = error_message_from_body(event.data);
                return false;
            }
            if (type == "message_stop") {
                // Answers true although the turn is done: false would count as a stopped stream,
                // which stream_turn reports as an incomplete answer.
                stream.finished = true;
                return true;
            }
            auto index_member = value.find("index");
            int64_t index = index_member != value.end() && index_member->is_number_integer()
                                ? index_member->get<int64_t>()
                                : -1;
            if (type == "content_block_start") {
                auto block = value.find("content_block");
                if (block == value.end() || !block->is_object()) return true;
                if (text_member(*block, "type") == "tool_use") {
                    // A repeated start at an index begins a new call; without the erase,
                    // add_to_call would append the second name to the first.
                    stream.calls.erase(index);
                    return stream.add_to_call(index, text_member(*block, "id"), text_member(*block, "name"), {});
                }
                return true;
            }
            if (type == "content_block_delta") {
                auto delta = value.find("delta");
                if (delta == value.end() || !delta->is_object()) return true;
                std::string delta_type = text_member(*delta, "type");
                if (delta_type == "text_delta") {
                    std::string text = text_member(*delta, "text");
                    if (!text.empty()) {
                        if (!stream.add_text(text)) return false;
                        on_text(text);
                    }
                } else if (delta_type == "input_json_delta") {
                    // Arguments arrive in pieces: {"pa and th":"a.md"} join into {"path":"a.md"}.
                    // Pieces for an index without a started tool_use are dropped, so they cannot
                    // create a nameless call.
                    if (stream.calls.contains(index) && !stream.add_to_call(index, {}, {}, text_member(*delta, "partial_json")))
                        return false;
                }
            }
            return true;
        });
        // Runs on an error result too, as `turn` is not unwrapped here: the move left m_messages
        // null, and the next turn needs the conversation back.
        m_messages = std::move(body["messages"]);
        return turn;
    }

    void add_assistant_turn(const TurnResult& turn) override {
        json content = json::array();
        if (!turn.text.empty()) content.push_back({{"type", "text"}, {"text", turn.text}});
        for (const auto& call : turn.tool_calls) {
            // A call without arguments holds an empty text, read here as {}. Text that does not
            // parse, or gives something like [1], also becomes {}, because the API takes an object
            // as input.
            json input = parse_json_or_discarded(call.arguments.empty() ? std::string("{}") : call.arguments);
            if (input.is_discarded() || !input.is_object()) input = json::object();
            content.push_back({{"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", input}});
        }
        if (!content.empty()) push_content("assistant", std::move(content));
    }

    void add_tool_results(const std::vector<ToolOutcome>& outcomes) override {
        json content = json::array();
        // Each result is tied to its tool_use by the call's id, so the outcomes must carry the ids
        // that add_assistant_turn wrote.
        for (const auto& outcome : outcomes)
            content.push_back({{"type", "tool_result"}, {"tool_use_id", outcome.call.id}, {"content", outcome.result}});
        if (!content.empty()) push_content("user", std::move(content));
    }

private:
    void push_text(const std::string& role, const std::string& text) {
        push_content(role, json::array({{{"type", "text"}, {"text", text}}}));
    }

    // The API wants user and assistant turns to alternate: a turn of the same role as the last
    // one joins it.
    void push_content(const std::string& role, json content) {
        if (!m_messages.empty() && m_messages.back()["role"] == role) {
            // A user turn "a" followed by a user turn "b" leaves one message with two text blocks,
            // in that order.
            for (auto& block : content) m_messages.back()["content"].push_back(std::move(block));
            return;
        }
        m_messages.push_back({{"role", role}, {"content", std::move(content)}});
    }

    ProviderCall m_call;
    std::string m_system;
    std::vector<ToolSpec> m_tools;
    json m_messages = json::array();
};

}  // namespace

std::unique_ptr<ChatProvider> make_anthropic_chat(ProviderCall call, ConversationStart start) {
    return std::make_unique<AnthropicChat>(std::move(call), std::move(start));
}

}  // namespace halvo::sidecar
