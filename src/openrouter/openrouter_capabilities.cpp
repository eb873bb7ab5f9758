/*
 * Looks up one model on OpenRouter and turns the answers into a capability report. A check
 * normalises the model name, fetches the model list, finds the model's entry, then fetches its
 * endpoints and gives both answers to build_openrouter_report. The first failure ends the check,
 * so a malformed name costs no request and an unlisted model costs one. Each check makes its own
 * client, and no state is kept between calls.
 */
#include "openrouter/openrouter_capabilities.h"

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "core/ascii.h"
#include "http/http_client.h"

namespace halvo {

namespace {

using json = nlohmann::json;

constexpr std::string_view k_default_base_url = "https://openrouter.ai";

// Outer slashes are stripped before the provider/model test, so "/a/b/" becomes "a/b", while "/a"
// is refused because no inner slash is left.
Result<std::string> normalize_model(std::string_view model) {
    auto trimmed = trim_ascii_white_space(model);
    while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    if (trimmed.empty()) return Error("Enter an OpenRouter model.");
    if (trimmed.find('/') == std::string_view::npos)
        return Error("OpenRouter models use provider/model format, for example moonshotai/kimi-k2.6.");
    return std::string(trimmed);
}

bool usable_base(std::string_view base) {
    for (std::string_view scheme : {"http://", "https://"})
        if (base.starts_with(scheme) && base.size() > scheme.size()) return true;
    return false;
}

Result<std::string> models_url(std::string_view base) {
    if (!usable_base(base)) return Error("Could not build OpenRouter URL.");
    return fmt::format("{}/api/v1/models", base);
}

Result<std::string> endpoints_url(std::string_view base, std::string_view model) {
    std::string url = TRY(models_url(base));
    size_t start = 0;
    for (;;) {
        size_t slash = model.find('/', start);
        url += '/';
        // Segments are encoded one at a time so that the slashes between them stay path
        // separators: "a/b c" adds "/a/b%20c". For the last segment the count is oversized, and
        // substr clamps it to the end.
        url += percent_encode_path_segment(model.substr(start, slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return url + "/endpoints";
}

// A 2xx answer parsed as JSON; any other status becomes the service's own message, or one that
// names the status.
Result<json> fetch_json(const HttpClient& client, const std::string& url, const std::string& bearer) {
    HttpResponse response = TRY(client.get(url, bearer));
    if (response.success()) return parse_json(response.body);
    // A failed request may carry a body that is not JSON, such as a proxy's HTML page, so a parse
    // error here is not reported; the message falls back to the status.
    auto body = parse_json(response.body);
    if (body.ok() && body->is_object()) {
        const json& root = body.value();
        auto error = root.find("error");
        if (error != root.end() && error->is_object()) {
            auto message = error->find("message");
            if (message != error->end() && message->is_string()) return Error(message->get<std::string>());
        }
    }
    std::string_view reason = http_reason_phrase(response.status);
    return Error(fmt::format("OpenRouter returned {} {}.", response.status, reason.empty() ? "<unknown status code>" : reason));
}

// The result points into `list`, which must outlive it and stay unchanged. Entries of an
// unexpected shape are skipped instead of failing the check, and the id must match exactly, letter
// case included.
const json* find_model(const json& list, std::string_view model) {
    if (!list.is_object()) return nullptr;
    auto data = list.find("data");
    if (data == list.end() || !data->is_array()) return nullptr;
    for (const auto& entry : *data) {
        if (!entry.is_object()) continue;
        auto id = entry.find("id");
        if (id != entry.end() && id->is_string() && id->get_ref<const std::string&>() == model) return &entry;
    }
    return nullptr;
}

}  // namespace

std::string openrouter_base_url() {
    const char* value = std::getenv("HALVO_OPENROUTER_BASE_URL");
    std::string_view base = value ? trim_ascii_white_space(value) : std::string_view();
    // The default replaces only an unset or blank value. A value made of slashes alone is stripped
    // to nothing below and is later refused by usable_base.
    if (base.empty()) base = k_default_base_url;
    while (base.ends_with('/')) base.remove_suffix(1);
    return std::string(base);
}

Result<OpenRouterCapabilityReport> fetch_openrouter_model_capabilities(const OpenRouterCapabilityCheckRequest& request) {
    return fetch_openrouter_model_capabilities(request, openrouter_base_url());
}

Result<OpenRouterCapabilityReport> fetch_openrouter_model_capabilities(const OpenRouterCapabilityCheckRequest& request,
                                                                       std::string_view base_url) {
    std::string model = TRY(normalize_model(request.model));
    HttpClientOptions options;
    options.user_agent = "Halvo Desktop";
    options.timeout = std::chrono::seconds(10);
    HttpClient client(options);
    std::string bearer = request.apiKey ? std::string(trim_ascii_white_space(*request.apiKey)) : std::string();

    // The list stays in a local variable until the report is built, because model_object points
    // into it.
    json list = TRY(fetch_json(client, TRY(models_url(base_url)), bearer));
    const json* model_object = find_model(list, model);
    if (!model_object) return Error(fmt::format("OpenRouter does not list {}.", model));

    json endpoints = TRY(fetch_json(client, TRY(endpoints_url(base_url, model)), bearer));
    return build_openrouter_report(request, model, *model_object, endpoints);
}

}  // namespace halvo
