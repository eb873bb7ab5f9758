/*
 * Turns a provider kind and its settings into what a run needs to reach the provider: wire format,
 * URL, model, label and stall time. The steps chain: find_http_kind gives the table entry,
 * base_url_for picks the base address for it, and endpoint_url adds the path its format needs. No
 * state is kept; the environment is read again on each call.
 */
#include "provider_endpoints.h"

#include <cstdlib>

#include "core/ascii.h"
#include "provider_runtime/provider_descriptor.h"

#ifndef HALVO_CLOUD_DEFAULT_BASE_URL
#define HALVO_CLOUD_DEFAULT_BASE_URL "https://cloud.halvo.app/v1"
#endif

namespace halvo::sidecar {

namespace {

// A kind missing from this table is not run over HTTP: the router then tries "acp" or answers with
// an error. The views point at string literals, so copies of an entry stay valid.
constexpr HttpKind k_http_kinds[] = {
    {"openai-api", WireFormat::OpenAiChat, "HALVO_OPENAI_BASE_URL", "https://api.openai.com/v1"},
    {"openrouter-api", WireFormat::OpenAiChat, "HALVO_OPENROUTER_BASE_URL", "https://openrouter.ai/api/v1"},
    {"halvo-cloud", WireFormat::OpenAiChat, "HALVO_CLOUD_BASE_URL", HALVO_CLOUD_DEFAULT_BASE_URL},
    {"anthropic-api", WireFormat::AnthropicMessages, "HALVO_ANTHROPIC_BASE_URL", "https://api.anthropic.com/v1"},
    {"kimi-coding", WireFormat::AnthropicMessages, "HALVO_KIMI_CODING_BASE_URL", "https://api.kimi.com/coding/v1"},
};

// Trailing slashes go along with the blanks, so a path can be appended with one "/": " host/v1// "
// becomes "host/v1".
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '/')) text.remove_suffix(1);
    return text;
}

}  // namespace

std::optional<HttpKind> find_http_kind(std::string_view kind) {
    for (const auto& entry : k_http_kinds)
        if (entry.kind == kind) return entry;
    return std::nullopt;
}

std::string base_url_for(const HttpKind& kind, std::string_view configured) {
    if (!is_ascii_blank(configured)) return std::string(trimmed(configured));
    // getenv needs a terminated string, which a string_view does not promise, hence the copy. A
    // blank variable counts as unset.
    const char* env = std::getenv(std::string(kind.env_name).c_str());
    if (env && !is_ascii_blank(env)) return std::string(trimmed(env));
    return std::string(trimmed(kind.default_base_url));
}

std::string endpoint_url(WireFormat format, std::string_view base_url) {
    std::string base(trimmed(base_url));
    if (format == WireFormat::OpenAiChat) {
        // A base that already names the endpoint is kept, so the path is not added twice. No "/v1"
        // is put in for this format: "host" gives "host/chat/completions", while the Anthropic
        // branch below gives "host/v1/messages".
        if (base.ends_with("/chat/completions")) return base;
        return base + "/chat/completions";
    }
    if (base.ends_with("/messages")) return base;
    if (base.ends_with("/v1")) return base + "/messages";
    return base + "/v1/messages";
}

std::string provider_label(std::string_view kind) {
    if (const auto* descriptor = find_provider_descriptor(kind)) return descriptor->label;
    return std::string(kind);
}

std::string model_for(std::string_view kind, std::string_view configured) {
    if (!is_ascii_blank(configured)) return std::string(trim_ascii_blanks(configured));
    if (const auto* descriptor = find_provider_descriptor(kind))
        if (descriptor->defaultModel) return *descriptor->defaultModel;
    return {};
}

long stall_timeout_ms() {
    if (const char* env = std::getenv("HALVO_SIDECAR_STALL_MS")) {
        char* end = nullptr;
        long value = std::strtol(env, &end, 10);
        // The whole value must be a positive number: "5000" is taken, while "5s", "0" and an empty
        // string fall through to the default.
        if (end && *end == '\0' && value > 0) return value;
    }
    return 120000;
}

}  // namespace halvo::sidecar
