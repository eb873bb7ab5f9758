/*
 * Uploads an audio file to a cloud transcription service and returns the trimmed text of the
 * reply. Each service is a constant row of strings; a shared helper turns that row into a stored
 * key and an address and hands both to the general upload function, which also accepts an address,
 * key and limits from its caller. The upload reads the file, checks the address, builds the
 * multipart body in memory, posts it and parses the JSON reply. A failure at one step returns at
 * once, so the later steps do not run.
 */
#include "speech/cloud_transcription.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/ascii.h"
#include "core/json_reader.h"
#include "core/read_file.h"
#include "core/text_trim.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "http/http_client.h"
#include "secure_storage/secret_store.h"
#include "speech/speech_models.h"

namespace halvo {

namespace {

struct CloudService {
    std::string_view label;
    // A plain C string because std::getenv needs a terminating null, which a string_view does not
    // promise.
    const char* base_url_variable;
    std::string_view default_base_url;
    std::string_view path;
    std::string_view model;
    std::string_view key_name;
    std::string_view missing_key;
};

constexpr CloudService k_openai = {"OpenAI", "HALVO_OPENAI_TRANSCRIPTION_BASE_URL", "https://api.openai.com",
                                   "/v1/audio/transcriptions", "gpt-4o-mini-transcribe", k_openai_speech_key_name,
                                   "No OpenAI transcription API key is stored."};
constexpr CloudService k_groq = {"Groq", "HALVO_GROQ_TRANSCRIPTION_BASE_URL", "https://api.groq.com",
                                 "/openai/v1/audio/transcriptions", "whisper-large-v3-turbo", k_groq_speech_key_name,
                                 "No Groq transcription API key is stored."};

// Trailing slashes are cut from the base because the service path starts with one: a base ending
// in "8080//" still gives "8080/v1/audio/transcriptions". A variable that is set but empty counts
// as unset.
std::string endpoint_of(const CloudService& service) {
    const char* override_url = std::getenv(service.base_url_variable);
    std::string base = override_url && *override_url ? override_url : std::string(service.default_base_url);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + std::string(service.path);
}

// A quoted form-data parameter: quotes and line breaks escaped as browsers do, so a file name
// cannot end its header early.
std::string quoted_parameter(std::string_view value) {
    std::string out = "\"";
    for (char c : value) {
        if (c == '"') out += "%22";
        else if (c == '\r') out += "%0D";
        else if (c == '\n') out += "%0A";
        else out += c;
    }
    return out + "\"";
}

// The value is written unescaped; the name alone is quoted. The closing line break puts the next
// part's "--boundary" at the start of a line, where a multipart parser looks for it.
std::string text_part(const std::string& boundary, std::string_view name, std::string_view value) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=" + quoted_parameter(name) + "\r\n\r\n" +
           std::string(value) + "\r\n";
}

Result<std::string> transcribe_with_service(const CloudService& service, const std::filesystem::path& path) {
    auto stored = get_secret(k_speech_secret_scope, service.key_name);
    // Two different outcomes: an error means the store could not be read, while a successful
    // result holding nothing means no key was saved. Both return before the audio file is opened.
    if (!stored.ok()) return Error(stored.error().message());
    if (!stored.value()) return Error(std::string(service.missing_key));
    return transcribe_with_cloud_api(path, service.label, endpoint_of(service), *stored.value(), service.model);
}

}  // namespace

std::string_view transcription_content_type(const std::filesystem::path& path) {
    std::string extension = ascii_lower(path.extension().string());
    // extension() keeps the dot, so "Talk.MP3" goes from ".MP3" to ".mp3" to "mp3" and matches
    // audio/mpeg. Without an extension there is nothing to erase and no row matches.
    if (!extension.empty()) extension.erase(0, 1);
    static constexpr std::pair<std::string_view, std::string_view> k_types[] = {
        {"mp3", "audio/mpeg"}, {"wav", "audio/wav"},  {"m4a", "audio/mp4"},   {"mp4", "video/mp4"},
        {"mov", "video/quicktime"}, {"ogg", "audio/ogg"}, {"oga", "audio/ogg"}, {"aac", "audio/aac"},
        {"webm", "audio/webm"}, {"flac", "audio/flac"},
    };
    for (const auto& [ext, type] : k_types)
        if (extension == ext) return type;
    // transcribe_file compares against this exact text to refuse a file type before upload, so the
    // two must change together.
    return "application/octet-stream";
}

std::string transcription_upload_name(const std::filesystem::path& path) {
    std::string name = path.filename().string();
    return is_valid_utf8(name) && !name.empty() ? name : "audio.wav";
}

Result<std::string> transcribe_with_cloud_api(const std::filesystem::path& path, std::string_view label,
                                              const std::string& endpoint, const std::string& api_key,
                                              std::string_view model, const CloudTranscriptionOptions& options) {
    auto bytes = read_file_bytes(path);
    if (!bytes.ok()) return Error(bytes.error().message());
    if (!is_https_or_loopback_url(endpoint))
        return Error(std::string(label) + " transcription address must use https: " + endpoint);

    // The boundary is random and the file's bytes are not searched for it; a match inside the file
    // would end the part early.
    const std::string boundary = "halvo-" + uuid_v4_hex16() + uuid_v4_hex16();
    std::string body = text_part(boundary, "model", model) + text_part(boundary, "response_format", "json");
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=" +
            quoted_parameter(transcription_upload_name(path)) + "\r\nContent-Type: " +
            std::string(transcription_content_type(path)) + "\r\n\r\n";
    // The file's bytes now exist twice, in `bytes` and in the body, until the function returns: a
    // 100 MiB file needs at least 200 MiB.
    body += bytes.value();
    // The leading line break belongs to the delimiter, not to the file, so the audio arrives
    // unchanged. The two dashes after the boundary mark the end of the form.
    body += "\r\n--" + boundary + "--\r\n";

    HttpClientOptions client_options;
    client_options.timeout = options.timeout;
    // Keeps the connection limit from exceeding the whole request's limit: with a timeout of 2 s,
    // connecting gets 2 s or the client's own default if that is shorter.
    client_options.connect_timeout = std::min(options.timeout, client_options.connect_timeout);
    client_options.ca_file = options.ca_file;
    // Off for a plain http address, which can get this far only as a loopback one.
    client_options.https_only = endpoint.starts_with("https://");
    HttpRequest request;
    request.method = "POST";
    request.url = endpoint;
    request.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}};
    request.body = std::move(body);
    request.bearer_token = api_key;  // the client never logs it
    auto sent = HttpClient(client_options).send(request);
    if (!sent.ok()) return Error(sent.error().message());
    const HttpResponse& response = sent.value();
    if (!response.success())
        return Error(std::string(label) + " transcription failed (" + std::to_string(response.status) + " " +
                     std::string(http_reason_phrase(response.status)) + "): " + response.body);

    nlohmann::json reply = parse_json_or_discarded(response.body);
    if (reply.is_discarded()) return Error("error decoding response body: the reply is not JSON");
    // Valid JSON of another shape, such as an array, is not a decoding error; it falls through to
    // the "returned no text" answer.
    if (reply.is_object()) {
        auto text = reply.find("text");
        if (text != reply.end() && text->is_string()) {
            std::string_view trimmed = trim_white_space(text->get_ref<const std::string&>());
            // The trimmed view points into `reply`, which dies with this function, so the text is
            // copied out.
            if (!trimmed.empty()) return std::string(trimmed);
        }
    }
    return Error(std::string(label) + " transcription returned no text.");
}

Result<std::string> transcribe_with_openai(const std::filesystem::path& path) {
    return transcribe_with_service(k_openai, path);
}

Result<std::string> transcribe_with_groq(const std::filesystem::path& path) {
    return transcribe_with_service(k_groq, path);
}

}  // namespace halvo
