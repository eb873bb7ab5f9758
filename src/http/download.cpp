/*
 * Streams one response body into a file descriptor and folds whatever goes wrong into a single
 * result. The shared routine hands the client two callbacks: one notes the status and announced
 * length, the other opens the target at the first piece, applies the size cap and writes. A
 * callback that fails records its reason in the result and stops the transfer. The two public
 * functions differ in who owns the descriptor and whether the data is synced.
 */
#include "http/download.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/errno_error.h"
#include "core/unique_fd.h"
#include "core/write_all.h"

namespace halvo {

namespace {

// O_NOFOLLOW looks at the last path component only: a link there makes the open fail, while links
// among the folders above are followed.
Result<UniqueFd> create_file(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return errno_error();
    return UniqueFd(fd);
}

}  // namespace

namespace {

// Where a body goes: opened when the first piece arrives (so a refused answer writes nothing),
// flushed at the end when `sync` is set.
struct DownloadTarget {
    // Yields a borrowed descriptor: download() writes to it but does not close it.
    std::function<Result<int>()> open;
    bool sync = false;
};

HttpDownloadResult download(const HttpClient& client, const HttpRequest& request, const DownloadTarget& target,
                            const HttpDownloadOptions& options) {
    HttpDownloadResult result;
    int fd = -1;
    bool opened = false;
    // Remembers the first attempt, so a failed open is not tried again and later calls repeat its
    // answer.
    auto open_once = [&]() -> bool {
        if (opened) return fd >= 0;
        opened = true;
        auto created = target.open();
        if (!created.ok()) {
            result.failure = HttpDownloadFailure::CreateFile;
            result.error = created.release_error();
            return false;
        }
        fd = created.value();
        return true;
    };
    auto too_large = [&](const std::string& text) {
        result.failure = HttpDownloadFailure::TooLarge;
        result.error = Error(text);
        return false;
    };

    HttpStreamOptions stream_options = options.stream;
    stream_options.on_head = [&](long status, int64_t length, const HttpHeaders&) {
        result.status = status;
        if (length > 0) result.announced_length = uint64_t(length);
    };
    auto on_chunk = [&](std::string_view chunk) -> bool {
        // Tested before the target is opened, so an existing file is not truncated for a body
        // known to be too long. Without an announced length the value is 0 and the running count
        // below decides.
        if (options.max_bytes && result.announced_length > options.max_bytes)
            return too_large(
                fmt::format("download of {} bytes larger than {} bytes", result.announced_length, options.max_bytes));
        if (!open_once()) return false;
        // The piece that would cross the cap is dropped whole: with a cap of 100, 90 written and
        // 20 arriving, the file stays at 90 bytes.
        if (options.max_bytes && result.bytes + chunk.size() > options.max_bytes)
            return too_large(fmt::format("download larger than {} bytes", options.max_bytes));
        if (auto written = write_all(fd, chunk); !written.ok()) {
            result.failure = HttpDownloadFailure::WriteFile;
            result.error = written.release_error();
            return false;
        }
        result.bytes += chunk.size();
        if (options.on_progress) options.on_progress(result.bytes, result.announced_length);
        return true;
    };

    auto streamed = client.stream(request, on_chunk, stream_options);
    // Comes before the stream's own outcome, where a callback's refusal appears as a plain
    // cancellation and would hide the recorded cause.
    if (result.failure != HttpDownloadFailure::None) return result;
    if (!streamed.ok()) {
        result.failure = HttpDownloadFailure::Request;
        result.error = streamed.release_error();
        return result;
    }
    result.status = streamed->status;
    if (streamed->cancelled) {
        result.failure = HttpDownloadFailure::Request;
        result.error = Error("download cancelled");
        return result;
    }
    if (!streamed->success()) {
        result.failure = HttpDownloadFailure::Status;
        return result;
    }
    if (!open_once()) return result;  // an empty body still makes an empty file
    if (target.sync && ::fsync(fd) != 0) {
        result.failure = HttpDownloadFailure::WriteFile;
        result.error = errno_error();
    }
    return result;
}

}  // namespace

HttpDownloadResult download_to_file(const HttpClient& client, const HttpRequest& request,
                                    const std::filesystem::path& file, const HttpDownloadOptions& options) {
    UniqueFd fd;
    DownloadTarget target;
    target.open = [&]() -> Result<int> {
        fd = TRY(create_file(file));
        return fd.get();
    };
    target.sync = true;
    HttpDownloadResult result = download(client, request, target, options);
    // Closed by hand because close can report a late write error; release() gives up ownership
    // first, so the descriptor is not closed twice.
    if (result.ok() && fd && ::close(fd.release()) != 0) {
        result.failure = HttpDownloadFailure::WriteFile;
        result.error = errno_error();
    }
    return result;
}

HttpDownloadResult download_to_fd(const HttpClient& client, const HttpRequest& request, int fd,
                                  const HttpDownloadOptions& options) {
    DownloadTarget target;
    target.open = [fd]() -> Result<int> { return fd; };
    return download(client, request, target, options);
}

}  // namespace halvo
