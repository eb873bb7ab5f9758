// Where each HTTP provider kind is reached and how it is named to the user.
//
// A provider record's `baseUrl` wins when set (a user's own compatible server, a local model
// server); otherwise the kind's default endpoint, a build constant that an environment variable
// can point elsewhere (HALVO_OPENAI_BASE_URL, HALVO_OPENROUTER_BASE_URL, HALVO_CLOUD_BASE_URL,
// HALVO_ANTHROPIC_BASE_URL, HALVO_KIMI_CODING_BASE_URL).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvo::sidecar {

enum class WireFormat { OpenAiChat, AnthropicMessages };

struct HttpKind {
    std::string_view kind;
    WireFormat format;
    std::string_view env_name;
    std::string_view default_base_url;
};

// The HTTP kind of a provider kind, or none for "acp", "claude", "codex" and unknown kinds.
std::optional<HttpKind> find_http_kind(std::string_view kind);

// The base URL in effect: `configured` when not blank, else the environment's, else the default.
std::string base_url_for(const HttpKind& kind, std::string_view configured);

// The full URL of the streaming endpoint under a base URL (trailing "/" ignored): OpenAI's
// "{base}/chat/completions"; Anthropic's "{base}/messages" when the base ends in "/v1", else
// "{base}/v1/messages".
std::string endpoint_url(WireFormat format, std::string_view base_url);

// The user-facing name of a kind (the descriptor's label), or the kind itself.
std::string provider_label(std::string_view kind);
// The model to ask for: `configured` when not blank, else the descriptor's default model.
std::string model_for(std::string_view kind, std::string_view configured);

// How long a stream may go without data, in ms: HALVO_SIDECAR_STALL_MS when set, else 120000.
long stall_timeout_ms();

}  // namespace halvo::sidecar
