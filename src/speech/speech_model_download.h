// Downloading and deleting the selected speech model.
//
// A download streams the body into a temporary sibling of the model file (stopping at a size
// cap), checks its SHA-1 against the published digest, flushes it to disk and renames it over the
// model file; any failure removes the temporary file and leaves an earlier model as it was. A
// temporary file of the same model left by a process that was ended mid-download is removed
// when that model is next downloaded. Downloads are serialised process-wide: a second one waits
// for the first. Blocking; worker threads only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "core/result.h"
#include "speech/speech_models.h"

namespace halvo {

class AppHandle;
class HttpClient;
struct AppState;

struct SpeechModelFetch {
    std::string url;
    std::string sha1;                 // expected, lower-case hexadecimal
    std::filesystem::path target;     // the model file
    uint64_t max_bytes = 0;           // a longer body, or a longer announced length, fails; 0: no cap
    // Told after each piece: bytes written so far and the announced length (0 when unknown).
    std::function<void(uint64_t bytes, uint64_t total)> on_progress;
};

// Removes the temporary files ".{file name}.{16 hexadecimal digits}.part" of `target` left beside
// it, then downloads. Not to be run twice at once for one target (download_selected_speech_model
// serialises). Errors: the file system's text (folder, temporary file, write, rename); the HTTP
// client's text (no connection within 10 s, no data for 60 s, cut off); "speech model download
// failed: HTTP {status} {reason}" for a reply that is not 2xx; "speech model download failed:
// {file name} is larger than its limit of {max_bytes} bytes" as soon as the announced length or
// the bytes received pass the cap (nothing is written for an announced length above it);
// "speech model download failed: SHA-1 {got} is not {want}" for other bytes; "speech model
// download failed: the address must use https: {url}".
Result<void> fetch_speech_model(const HttpClient& client, const SpeechModelFetch& fetch);

// The selected model (an id outside the catalogue fetches "base.en") from its published address,
// capped at speech_model_max_bytes, with `speech_download_progress` {bytes, percent, total} per
// piece when the length is known.
Result<void> download_selected_speech_model(AppHandle& app, const AppState& state);

// Removes the selected model's file; nothing to do when it does not exist. Error: the file
// system's text.
Result<void> delete_selected_speech_model(const AppState& state);

}  // namespace halvo
