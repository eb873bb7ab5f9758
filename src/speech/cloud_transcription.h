// Transcription by the OpenAI and Groq services: the file itself is uploaded as one multipart
// form ("model", "response_format" "json", "file") and the reply's "text" is the transcript.
//
// Addresses default to the real services; "HALVO_OPENAI_TRANSCRIPTION_BASE_URL" and
// "HALVO_GROQ_TRANSCRIPTION_BASE_URL" replace the host (tests), and an address must be https
// unless it is plain http to the loopback interface, so a key never crosses the network in the
// clear. Blocking (up to the time limit); any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace halvo {

struct CloudTranscriptionOptions {
    std::chrono::milliseconds timeout{30000};  // connecting, uploading and reading the reply
    std::string ca_file;                        // trusted in place of the system's CAs; empty: the system's
};

// "audio/mpeg" for mp3 and so on (extension lower-cased, ASCII letters only), or
// "application/octet-stream" for an extension not in the table or none.
std::string_view transcription_content_type(const std::filesystem::path& path);

// The name the file is uploaded under: the last path component when it is UTF-8, else "audio.wav".
std::string transcription_upload_name(const std::filesystem::path& path);

// Reads the whole file and posts it to `endpoint` with "Authorization: Bearer {api_key}".
// Errors: the file system's text; the address refusal "{label} transcription address must use
// https: {endpoint}"; the HTTP client's text (time-out included); "{label} transcription failed
// ({status} {reason}): {body}"; "error decoding response body: {detail}" for a reply that is not
// JSON; "{label} transcription returned no text." when "text" is missing, not a string or blank.
Result<std::string> transcribe_with_cloud_api(const std::filesystem::path& path, std::string_view label,
                                              const std::string& endpoint, const std::string& api_key,
                                              std::string_view model, const CloudTranscriptionOptions& options = {});

// With the speech secret "openai_api_key" / "groq_api_key". Errors besides the above: the secret
// store's text; "No OpenAI transcription API key is stored." / "No Groq transcription API key
// is stored." (nothing is sent).
Result<std::string> transcribe_with_openai(const std::filesystem::path& path);
Result<std::string> transcribe_with_groq(const std::filesystem::path& path);

}  // namespace halvo
