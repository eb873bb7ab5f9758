#include "http/download.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/errno_error.h"
#include "core/unique_fd.h"
#include "core/write_all.h"

namespace halvo {

namespace {

Result<UniqueFd> create_file(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return errno_error();
    return UniqueFd(fd);
}

}  // namespace

HttpDownloadResult download_to_file(const HttpClient& client, const HttpRequest& request,
                                    const std::filesystem::path& file, const HttpDownloadOptions& options) {
    HttpDownloadResult result;
    UniqueFd fd;
    bool opened = false;
    auto open_once = [&]() -> bool {
        if (opened) return bool(fd);
        opened = true;
        auto created = create_file(file);
        if (!created.ok()) {
            result.failure = HttpDownloadFailure::CreateFile;
            result.error = created.release_error();
            return false;
        }
        fd = created.release_value();
        return true;
    };

    HttpStreamOptions stream_options = options.stream;
    stream_options.on_head = [&](long status, int64_t length, const HttpHeaders&) {
        result.status = status;
        if (length > 0) result.announced_length = uint64_t(length);
    };
    auto on_chunk = [&](std::string_view chunk) -> bool {
        if (!open_once()) return false;
        if (options.max_bytes && result.bytes + chunk.size() > options.max_bytes) {
            result.failure = HttpDownloadFailure::TooLarge;
            result.error = Error(fmt::format("download larger than {} bytes", options.max_bytes));
            return false;
        }
        if (auto written = write_all(fd.get(), chunk); !written.ok()) {
            result.failure = HttpDownloadFailure::WriteFile;
            result.error = written.release_error();
            return false;
        }
        result.bytes += chunk.size();
        if (options.on_progress) options.on_progress(result.bytes, result.announced_length);
        return true;
    };

    auto streamed = client.stream(request, on_chunk, stream_options);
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
    if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
        result.failure = HttpDownloadFailure::WriteFile;
        result.error = errno_error();
    }
    return result;
}

}  // namespace halvo
