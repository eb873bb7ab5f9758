// Streams a response body into a file, for downloads too large to hold in memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "core/result.h"
#include "http/http_client.h"

namespace halvo {

struct HttpDownloadOptions {
    HttpStreamOptions stream;  // stall time limit, cancel flag (on_head is used internally)
    // A larger body stops the download as it arrives, and an announced length above it is
    // refused before anything is written; 0: no cap.
    uint64_t max_bytes = 0;
    // Told after each piece is written: bytes written so far and the announced length (0 when
    // the response did not announce one). Runs on the downloading thread.
    std::function<void(uint64_t written, uint64_t announced_length)> on_progress;
};

enum class HttpDownloadFailure {
    None,
    Request,     // not sent, no answer, stalled or cut off: the client's error
    Status,      // the final response was not 2xx; nothing was written
    CreateFile,  // the file could not be created
    WriteFile,   // a piece could not be written or the file not flushed
    TooLarge,    // the body passed max_bytes, or its announced length did
};

struct HttpDownloadResult {
    HttpDownloadFailure failure = HttpDownloadFailure::None;
    std::optional<Error> error;  // set for every failure but Status
    long status = 0;
    uint64_t bytes = 0;             // written to the file
    uint64_t announced_length = 0;  // exact length the response announced, 0 when unknown

    bool ok() const { return failure == HttpDownloadFailure::None; }
};

// GETs (or sends) `request` and writes a 2xx body to `file`, which is created (mode 0666 less
// the umask), or truncated, when the response head has arrived; a symbolic link at `file` is
// never followed. The file is flushed to stable storage before success is reported. The file's
// folder must exist. On failure what was written stays. Blocks the calling thread.
HttpDownloadResult download_to_file(const HttpClient& client, const HttpRequest& request,
                                    const std::filesystem::path& file, const HttpDownloadOptions& options = {});

// The same into `fd`, an open file the caller owns, written from its current offset; nothing is
// flushed to stable storage (for a temporary file).
HttpDownloadResult download_to_fd(const HttpClient& client, const HttpRequest& request, int fd,
                                  const HttpDownloadOptions& options = {});

}  // namespace halvo
