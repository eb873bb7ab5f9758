/*
 * Turns an original image into a bounded WebP or JPEG file under the vault, trying quality first,
 * then format, then size. generate_image_derivative() refuses costly input from its header,
 * decodes once into memory, and for each side hands a scaled image to
 * encode_derivative_within_limit(), which walks the quality ladder and moves the first file that
 * fits into place. One deadline runs through all of it: watches cover the pixel work and explicit
 * checks stand between saves. libvips must be started before use, so the public entry points that
 * load images ask for its capabilities first.
 */
#include "image_optimization/derivative_generation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "attachment_store/store_files.h"
#include "core/sha256.h"
#include "core/unique_fd.h"
#include "image_optimization/image_optimizer.h"
#include "image_optimization/vips_image.h"

namespace halvo {

namespace fs = std::filesystem;

namespace {

// Tried from left to right, so the first file that fits has the highest quality of the ladder that
// does at that side.
constexpr std::array<int, 12> k_quality_ladder = {78, 72, 66, 60, 54, 48, 42, 36, 30, 24, 18, 12};
constexpr int64_t k_first_side = 1800;
// Sides shrink by 0.85, rounded down: 1800, 1530, 1300, 1105, 939, 798, 678, 576, 489, 415, 352,
// 299. The next would be 254, below this bound, so 299 is the last one tried.
constexpr int64_t k_smallest_side = 256;
constexpr size_t k_heic_padding = 4096;
constexpr size_t k_errors_kept = 4;


// The store's folders are never reached through a link: a vault arriving from elsewhere must not
// make a derivative land outside it.
Result<void> refuse_linked_folders(const fs::path& vault, const fs::path& folder) {
    // Checks each folder between the vault and the target, not the vault itself. symlink_status
    // looks at the link rather than where it leads, and a folder that does not exist yet passes,
    // to be created afterwards.
    fs::path walked = vault;
    for (const auto& part : folder.lexically_relative(vault)) {
        walked /= part;
        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status(walked, ec))) return Error(walked.string() + " is a link");
    }
    return {};
}

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

}  // namespace

Result<std::string> sha256_file_hex(const fs::path& path) {
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer. The type is then
    // checked on the open descriptor, so it describes the very file that is read.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return Error(std::strerror(errno)).context("opening " + path.string());
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return Error(std::strerror(errno)).context("opening " + path.string());
    if (!S_ISREG(info.st_mode)) return Error("not a regular file").context("opening " + path.string());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return Error("digest unavailable").context("reading " + path.string());
    // The file is hashed in 64 KiB blocks, so memory use does not grow with its size.
    std::vector<unsigned char> block(65536);
    for (;;) {
        ssize_t n = ::read(fd.get(), block.data(), block.size());
        // A read interrupted by a signal is repeated; it is neither an error nor the end of the
        // file.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error(std::strerror(errno)).context("reading " + path.string());
        if (n == 0) break;
        EVP_DigestUpdate(context.get(), block.data(), static_cast<size_t>(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), length));
}

Result<std::pair<int64_t, int64_t>> read_image_dimensions(const fs::path& path) {
    const auto caps = image_optimizer_capabilities();
    if (!caps.optimizer_available)
        return Error("image optimizer unavailable: " + caps.degraded_reason.value_or("unknown"));
    return read_vips_file_dimensions(path.string());
}

// Only an oversized file leads to the next quality. A failing save, size query or move ends the
// call at once, and the caller then goes on to the other format or a smaller side.
Result<GeneratedImageDerivative> encode_derivative_within_limit(const fs::path& vault, std::string_view file_hash,
                                                                VipsImage& image, std::string_view extension,
                                                                std::string_view mime_type, int64_t max_side,
                                                                int64_t original_width, int64_t original_height,
                                                                int64_t original_bytes, DerivativeSaver saver,
                                                                uint64_t byte_limit, const VipsDeadline* deadline) {
    while (extension.starts_with('.')) extension.remove_prefix(1);
    const std::string relative =
        fmt::format("_halvo/attachments/derivatives/{}/{}.{}", file_hash, k_universal_profile, extension);
    const fs::path final_path = vault / relative;
    const fs::path folder = final_path.parent_path();
    if (folder.empty()) return Error("derivative path has no parent");
    // Must come before create_directories, which would follow a linked folder and create the rest
    // on its far side.
    if (auto linked = refuse_linked_folders(vault, folder); !linked.ok())
        return std::move(linked).error().context("creating " + folder.string());
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return Error(ec.message()).context("creating " + folder.string());
    const std::string name = final_path.filename().string();
    if (name.empty()) return Error("derivative path has no file name");
    // For WebP this is "universal-v1.webp.tmp.webp". It sits in the final folder, so the rename
    // stays within one file system and never exposes a half-written file under the final name.
    const fs::path tmp = folder / (name + ".tmp." + std::string(extension));

    for (int quality : k_quality_ladder) {
        // Checked before each save, so a passed deadline starts no further one. A null deadline
        // means no time limit here.
        if (deadline && deadline->passed()) return Error("out of time before saving at quality " + std::to_string(quality));
        remove_quietly(tmp);
        TRY(saver(image, tmp.string(), quality));
        const auto size = fs::file_size(tmp, ec);
        if (ec) return Error(ec.message()).context("reading " + tmp.string());
        // A file of exactly the limit is accepted.
        if (size > byte_limit) {
            remove_quietly(tmp);
            continue;
        }
        remove_quietly(final_path);
        fs::rename(tmp, final_path, ec);
        if (ec) return Error(ec.message()).context("moving " + tmp.string() + " to " + final_path.string());
        GeneratedImageDerivative out;
        out.relative_path = relative;
        out.mime_type = std::string(mime_type);
        // Hashed from the file in its final place, so the hash describes what is stored on disk.
        out.hash = TRY(sha256_file_hex(final_path));
        out.bytes = size;
        // The size of the image as encoded, whereas the original's figures are passed through from
        // the caller.
        out.width = vips_image_width(image);
        out.height = vips_image_height(image);
        out.original_width = original_width;
        out.original_height = original_height;
        out.original_bytes = original_bytes;
        return out;
    }
    // Reached only when every quality of the ladder was saved and found too large.
    return Error(fmt::format("{} derivative remained over {} bytes at max_dimension={}", mime_type, byte_limit, max_side));
}

namespace {

Error over_time_budget(std::chrono::milliseconds budget) {
    // Whole seconds read as such: 60000 ms gives "60-second", 1500 ms gives "1500-millisecond".
    if (budget.count() > 0 && budget.count() % 1000 == 0)
        return Error(fmt::format("image derivative took longer than the {}-second limit", budget.count() / 1000));
    return Error(fmt::format("image derivative took longer than the {}-millisecond limit", budget.count()));
}

// An image computed into memory with the pipeline it came from: metadata of the copy (EXIF) may
// still point into the pipeline's images, which must outlive it.
struct ComputedImage {
    // Declared before the image on purpose: members are destroyed in reverse order, so the image
    // goes first and the pipeline it may point into goes last. Null when the image is shared from
    // the first pass, whose own ComputedImage then has to stay alive.
    VipsImagePtr pipeline;
    VipsImagePtr image;
};

// The watch is set on the pipeline because that is where the pixels are computed while
// materializing. Moving the pointer into the result passes on ownership only, so the watched image
// stays valid until the watch ends.
Result<ComputedImage> compute(VipsImagePtr pipeline, const VipsDeadline& deadline) {
    VipsDeadlineWatch watch(*pipeline, deadline);
    auto image = TRY(vips_materialize(*pipeline));
    return ComputedImage{std::move(pipeline), std::move(image)};
}

// The first pass's image at `side`: shrunk on load from the original.
Result<ComputedImage> first_pass_image(std::string_view bytes, AllowedImageFormat format, int64_t side,
                                       const VipsDeadline& deadline) {
    auto loaded = vips_thumbnail_from_memory(bytes, format, static_cast<int>(side));
    if (!loaded.ok()) return std::move(loaded).error().context("loading image for optimization");
    return compute(std::move(loaded).release_value(), deadline);
}

// A later pass's image: the first pass's scaled to fit `side`.
Result<ComputedImage> smaller_pass_image(VipsImage& first, int64_t side, const VipsDeadline& deadline) {
    const int64_t width = vips_image_width(first);
    const int64_t height = vips_image_height(first);
    // The tighter side decides and 1.0 prevents enlarging: 1800x1200 at side 1530 gives min(0.85,
    // 1.275, 1.0) = 0.85, about 1530x1020. A 1000x800 image at the same side gives 1.0 and is
    // shared unchanged. Scaling from the first pass rather than the previous one keeps resampling
    // losses from adding up.
    const double scale = std::min({static_cast<double>(side) / static_cast<double>(width),
                                   static_cast<double>(side) / static_cast<double>(height), 1.0});
    if (scale >= 1.0) return ComputedImage{nullptr, vips_image_share(first)};
    auto resized = vips_resize_image(first, scale);
    if (!resized.ok()) return std::move(resized).error().context("resizing image");
    return compute(std::move(resized).release_value(), deadline);
}

// An image its loader holds whole is decoded in one piece that neither the shrink nor the time
// budget can cut short: its size is judged before it is decoded.
Result<void> refuse_large_whole_decode(std::string_view bytes, AllowedImageFormat format, const DecodedShape& shape,
                                       const DerivativeLimits& limits) {
    auto judged = whole_decode_of(bytes, format, shape, limits.max_gif_scan_blocks);
    if (!judged.ok()) return std::move(judged).error().context("judging the image's decoded size");
    const auto& whole = judged.value();
    // No judgement means there is nothing to refuse here, and a size equal to the limit passes.
    if (whole && whole->bytes > limits.max_whole_decode_bytes)
        return Error(fmt::format("{}x{} {} needs {} bytes decoded whole, over the whole-image decode limit of {} bytes",
                                 whole->width, whole->height, whole->what, whole->bytes, limits.max_whole_decode_bytes));
    return {};
}

}  // namespace

// The checks run from cheap to costly: file size, content format, header dimensions, whole-decode
// size, and only then the decode. Keep that order, as each one spares the next step from input it
// should not take on.
Result<GeneratedImageDerivative> generate_image_derivative(const fs::path& vault, const PortableAttachmentRecord& record,
                                                           const fs::path& original_path, const DerivativeLimits& limits) {
    // Started before anything is read, so reading and header checks use up the budget too.
    const VipsDeadline deadline(std::chrono::steady_clock::now() + limits.time_budget);
    // libvips is only touched once started, which this makes sure of.
    if (const auto caps = image_optimizer_capabilities(); !caps.optimizer_available)
        return Error("image optimizer unavailable: " + caps.degraded_reason.value_or("unknown"));
    std::error_code ec;
    const auto size = fs::file_size(original_path, ec);
    // A failed size query is not an error here; the original's byte count is just reported as 0.
    const int64_t original_bytes = ec ? 0 : static_cast<int64_t>(size);

    auto read = read_file_no_follow(original_path, limits.max_original_bytes);
    if (!read.ok()) return std::move(read).error().context("reading original image bytes from " + original_path.string());
    // Declared before the images loaded from it and so destroyed after them; it must not be
    // changed or released while they are in use.
    std::string bytes = std::move(read).release_value();

    // The content, not the name, says what the file is; only raster formats are decoded.
    const auto format = allowed_image_format_of(bytes);
    if (!format)
        return Error(fmt::format("content is not a {} image", k_allowed_image_formats))
            .context("loading image from memory buffer")
            .context("reading original image header from memory");
    // Done after the format is recognised and before the first load, so that header and decode see
    // the same buffer. original_bytes comes from the file system and does not count this padding.
    if (*format == AllowedImageFormat::Heif) bytes.append(k_heic_padding, '\0');

    // Kept outside the block so that the header image is released before the real decode starts,
    // while its measures live on.
    DecodedShape shape;
    {
        auto header = load_image_from_memory(bytes, *format);
        if (!header.ok()) return std::move(header).error().context("reading original image header from memory");
        shape = {vips_image_width(**header), vips_image_height(**header), vips_image_bands(**header),
                 vips_image_sample_bytes(**header)};
    }
    const int64_t original_width = shape.width;
    const int64_t original_height = shape.height;
    // Decoding a declared size is what costs: refuse it from the header alone.
    const uint64_t pixels = static_cast<uint64_t>(std::max<int64_t>(original_width, 0)) *
                            static_cast<uint64_t>(std::max<int64_t>(original_height, 0));
    // Negative sides were raised to 0 above, as a cast to unsigned would make them huge. With the
    // default limit 20000x12500 just passes, and 20001x12500 is refused.
    if (pixels > limits.max_pixels)
        return Error(fmt::format("image of {}x{} pixels is over the limit of {} pixels", original_width, original_height,
                                 limits.max_pixels));
    TRY(refuse_large_whole_decode(bytes, *format, shape, limits));

    // The original is decoded once, shrunk while it is read; smaller passes start from that.
    auto first = first_pass_image(bytes, *format, k_first_side, deadline);
    // A computation stopped by the deadline surfaces as some library error, so the clock is asked
    // first and the time limit is named as the cause.
    if (!first.ok()) return deadline.passed() ? over_time_budget(limits.time_budget) : std::move(first).error();
    // A reference into `first`, which has to outlive the loop below: later passes scale from this
    // image or share it.
    VipsImage& upright = *first->image;
    const int64_t first_width = vips_image_width(upright);
    const int64_t first_height = vips_image_height(upright);
    if (first_width < 1 || first_height < 1)
        return Error(fmt::format("image has invalid dimensions after load: {}x{}", first_width, first_height));

    struct Format {
        std::string_view extension;
        std::string_view mime;
        DerivativeSaver saver;
    };
    // Order is preference: at each side WebP goes through the whole ladder before JPEG is tried,
    // and both before the side shrinks. At worst that makes 12 sides x 2 formats x 12 qualities =
    // 288 saves.
    const std::array<Format, 2> formats = {Format{"webp", "image/webp", &save_webp_derivative},
                                           Format{"jpg", "image/jpeg", &save_jpeg_derivative}};
    std::deque<std::string> errors;  // newest first
    int64_t side = k_first_side;
    for (;;) {
        auto ready = smaller_pass_image(upright, side, deadline);
        if (!ready.ok()) return deadline.passed() ? over_time_budget(limits.time_budget) : std::move(ready).error();
        VipsImage& sized = *ready->image;
        // Covers work still done on this image while it is being saved. Declared after `ready`, so
        // the watch ends before the image is released.
        VipsDeadlineWatch watch(sized, deadline);
        for (const auto& format : formats) {
            auto encoded = encode_derivative_within_limit(vault, record.fileHash, sized, format.extension, format.mime,
                                                          side, original_width, original_height, original_bytes,
                                                          format.saver, limits.max_bytes, &deadline);
            if (encoded.ok()) return encoded;
            // Asked before the error is recorded, so running out of time is reported as such and
            // not as one more failed attempt.
            if (deadline.passed()) return over_time_budget(limits.time_budget);
            errors.push_front(encoded.error().to_string());
            // Drops the oldest. When all 12 sides fail on both formats, what remains is JPEG and
            // WebP at 299, then JPEG and WebP at 352.
            if (errors.size() > k_errors_kept) errors.pop_back();
        }
        const auto next = static_cast<int64_t>(std::floor(static_cast<double>(side) * 0.85));
        if (next < k_smallest_side || next == side) break;
        side = next;
    }
    std::string joined;
    for (const auto& error : errors) {
        if (!joined.empty()) joined += " | ";
        joined += error;
    }
    return Error(fmt::format("unable to generate provider-safe derivative under {} bytes; last_errors={}",
                             limits.max_bytes, joined));
}

}  // namespace halvo
