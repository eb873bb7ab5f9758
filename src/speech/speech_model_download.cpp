/*
 * Fetches the selected speech model into the models folder and deletes it again.
 * download_selected_speech_model turns the configured id into a catalogue row, an address, an
 * expected digest and a target path, then holds one process-wide mutex while fetch_speech_model
 * does the work. That function clears leftovers, downloads to a temporary sibling, hashes what
 * landed on disk and only then renames it over the target. Deletion goes through the same
 * id-to-path mapping, so both act on the same file.
 */
#include "speech/speech_model_download.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include <openssl/evp.h>

#include "core/errno_error.h"
#include "core/handles.h"
#include "core/sha256.h"
#include "core/unique_fd.h"
#include "core/uuid.h"
#include "http/download.h"
#include "http/http_client.h"
#include "state/app_handle.h"
#include "state/app_state.h"

namespace halvo {

namespace {

constexpr auto k_connect_timeout = std::chrono::seconds(10);
constexpr auto k_stall_timeout = std::chrono::seconds(60);

using DigestContext = std::unique_ptr<EVP_MD_CTX, Freer<EVP_MD_CTX_free>>;

// A function-local static is built on first use, and C++ makes that construction thread-safe. The
// lock matters because fetch_speech_model begins by deleting partial files of its target, which
// would include the one another thread is still writing.
std::mutex& download_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Hashes the file by reading it back from disk in pieces of 1 MiB, so memory use stays the same
// for a model of any size.
Result<std::string> file_sha1(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return errno_error();
    DigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr) != 1) return Error("SHA-1 is not available");
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        // A signal can interrupt the read before any byte arrives; nothing was consumed, so the
        // same read is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno_error();
        if (n == 0) break;
        EVP_DigestUpdate(context.get(), buffer.data(), size_t(n));
    }
    // The buffer has room for the longest digest OpenSSL knows. SHA-1 fills 20 bytes and sets
    // length to match, which gives 40 hexadecimal digits.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// Removes the temporary file on every way out but the rename.
struct TemporaryFile {
    std::filesystem::path path;
    bool kept = false;
    ~TemporaryFile() {
        if (kept) return;
        // The error_code overload keeps the destructor from throwing on a file system error. A
        // file that was never created is no error either.
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
};

// Flushes the directory entry itself: after a rename, the new name is only sure to survive a power
// loss once the folder holding it has been synced.
Result<void> sync_folder(const std::filesystem::path& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0) return errno_error();
    return {};
}

// The size cap and the HTTP status get messages built here from the request's own figures; other
// failures pass on the client's error, or a general text when it gave none.
Error download_error(const HttpDownloadResult& result, const SpeechModelFetch& fetch) {
    if (result.failure == HttpDownloadFailure::TooLarge)
        return Error("speech model download failed: " + fetch.target.filename().string() + " is larger than its limit of " +
                     std::to_string(fetch.max_bytes) + " bytes");
    if (result.failure == HttpDownloadFailure::Status)
        return Error("speech model download failed: HTTP " + std::to_string(result.status) + " " +
                     std::string(http_reason_phrase(result.status)));
    return result.error.value_or(Error("speech model download failed"));
}

// The name a download of `target` writes to, ".{file name}.{16 hexadecimal digits}.part".
bool is_partial_download_of(const std::string& name, const std::filesystem::path& target) {
    const std::string prefix = "." + target.filename().string() + ".";
    constexpr std::string_view k_suffix = ".part";
    constexpr size_t k_hex_digits = 16;
    // The exact length is tested first, so prefix, digits and suffix cannot overlap and the substr
    // below stays in range. For ggml-tiny.en.bin the prefix has 18 characters, so a match has 18 +
    // 16 + 5 = 39.
    if (name.size() != prefix.size() + k_hex_digits + k_suffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(k_suffix))
        return false;
    const std::string_view digits = std::string_view(name).substr(prefix.size(), k_hex_digits);
    return digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A process ended mid-download (a time limit's SIGTERM) leaves its temporary file, possibly as
// large as the disk allowed. Best effort: what cannot be removed stays.
void remove_partial_downloads(const std::filesystem::path& target) {
    std::error_code ec;
    // Both the constructor and increment report through ec instead of throwing, and an error in
    // either ends the walk.
    for (std::filesystem::directory_iterator it(target.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_partial_download_of(it->path().filename().string(), target)) continue;
        std::error_code ignored;
        // is_directory follows symbolic links, so a link to a directory is left alone just like a
        // directory.
        if (!it->is_directory(ignored)) std::filesystem::remove(it->path(), ignored);
    }
}

// Rounds down: 2 of 3 bytes gives 66. The total must not be 0, which the progress callback checks
// beforehand. More bytes than announced give a value above 100, and the upper clamp keeps the
// conversion to uint32_t defined.
uint32_t progress_percent(uint64_t bytes, uint64_t total) {
    double percent = double(bytes) / double(total) * 100.0;
    return uint32_t(std::clamp(percent, 0.0, double(std::numeric_limits<uint32_t>::max())));
}

}  // namespace

Result<void> fetch_speech_model(const HttpClient& client, const SpeechModelFetch& fetch) {
    // Tested before anything touches the disk, so a refused address creates no folder and removes
    // no leftovers.
    if (!is_https_or_loopback_url(fetch.url))
        return Error("speech model download failed: the address must use https: " + fetch.url);
    std::error_code ec;
    std::filesystem::create_directories(fetch.target.parent_path(), ec);
    if (ec) return Error(ec.message());
    remove_partial_downloads(fetch.target);

    // The temporary file sits in the target's own folder so that the rename stays within one file
    // system and replaces the old model in a single step. The guard exists before the download
    // starts, so each return below cleans up.
    TemporaryFile temporary{fetch.target.parent_path() /
                            ("." + fetch.target.filename().string() + "." + uuid_v4_hex16() + ".part")};
    HttpDownloadOptions options;
    options.stream.stall_timeout = k_stall_timeout;
    options.on_progress = fetch.on_progress;
    options.max_bytes = fetch.max_bytes;
    HttpRequest request;
    request.url = fetch.url;
    HttpDownloadResult result = download_to_file(client, request, temporary.path, options);
    if (!result.ok()) return download_error(result, fetch);

    const std::string got = TRY(file_sha1(temporary.path));
    // The comparison is byte for byte and file_sha1 yields lower-case digits, so an expected
    // digest in upper case would never match.
    if (got != fetch.sha1) return Error("speech model download failed: SHA-1 " + got + " is not " + fetch.sha1);
    std::filesystem::rename(temporary.path, fetch.target, ec);
    if (ec) return Error(ec.message());
    // The temporary name no longer exists after the rename, so the guard has nothing left to
    // remove.
    temporary.kept = true;
    return sync_folder(fetch.target.parent_path());
}

Result<void> download_selected_speech_model(AppHandle& app, const AppState& state) {
    // An unknown id becomes a real row here, and address, digest, path and cap all come from that
    // one row, so they cannot disagree.
    const SpeechModelEntry& entry = find_speech_model(selected_speech_model(state));
    SpeechModelFetch fetch;
    fetch.url = speech_model_url(entry);
    fetch.sha1 = expected_speech_model_sha1(entry);
    fetch.target = speech_model_path(state.app_data_dir, entry.id);
    fetch.max_bytes = speech_model_max_bytes(entry);
    // The callback holds app by reference, which is sound because the download blocks and fetch is
    // gone before this function returns. Without a known total there is no percentage to compute,
    // so no event is sent.
    fetch.on_progress = [&app](uint64_t bytes, uint64_t total) {
        if (total == 0) return;
        nlohmann::ordered_json payload;
        payload["bytes"] = bytes;
        payload["percent"] = progress_percent(bytes, total);
        payload["total"] = total;
        (void)emit_app_event(app, "speech_download_progress", payload);
    };
    HttpClientOptions options;
    options.connect_timeout = k_connect_timeout;
    // An override of the base address may use plain http, so the restriction follows the address
    // actually in use.
    options.https_only = fetch.url.starts_with("https://");
    const HttpClient client(options);
    // Taken after the settings were read: a call that waits here still fetches the model that was
    // selected when it was made, even if the selection has changed since.
    std::lock_guard lock(download_mutex());
    return fetch_speech_model(client, fetch);
}

Result<void> delete_selected_speech_model(const AppState& state) {
    // An id outside the catalogue maps to the base.en file, so that is the file removed.
    const auto path = speech_model_path(state.app_data_dir, selected_speech_model(state));
    std::error_code ec;
    (void)std::filesystem::symlink_status(path, ec);
    // symlink_status looks at the link itself, so a dangling link still counts as present and is
    // removed below. Any error in reading the entry is treated as nothing to delete.
    if (ec) return {};
    std::filesystem::remove(path, ec);
    if (ec) return Error(ec.message());
    return {};
}

}  // namespace halvo
