/*
 * Builds the images and vault records that the image optimiser tests work on, and reads back what
 * the store and the log hold afterwards. PNG and GIF files are put together byte by byte, so a
 * header can declare a large canvas over very little image data, while oriented JPEGs go through
 * libvips. An image file added to a vault gives a record; the record gives the reference a run
 * takes, and its file hash finds the stored state again. A fatal assertion in a helper ends that
 * helper only, and the calling test runs on, marked as failed.
 */
#include "image_fixtures.h"

#include <vips/vips.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "attachment_store/portable_store.h"
#include "core/sha256.h"
#include "dev_log/dev_log.h"
#include "image_optimization/image_optimizer.h"
#include "test_support.h"

namespace halvo::testing {

namespace fs = std::filesystem;

void run_tool(const std::string& command) {
    const int status = std::system(command.c_str());
    ASSERT_EQ(status, 0) << command;
}

namespace {

// PNG stores its integers with the high byte first: 1000 (0x3E8) becomes 00 00 03 E8.
void put_u32(std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// The length counts the data alone, while the CRC covers type and data but not the length. For the
// empty IEND chunk that means a length of 0 and a CRC over the four type letters.
void put_chunk(std::string& out, const std::string& type, const std::string& data) {
    put_u32(out, static_cast<uint32_t>(data.size()));
    std::string body = type + data;
    out += body;
    put_u32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

}  // namespace

void write_png_header_only(const fs::path& path, uint32_t width, uint32_t height, PngInterlace interlace,
                           uint8_t bit_depth, uint8_t colour_type) {
    std::string png = "\x89PNG\r\n\x1a\n";
    std::string ihdr;
    put_u32(ihdr, width);
    put_u32(ihdr, height);
    ihdr += static_cast<char>(bit_depth);
    ihdr += static_cast<char>(colour_type);
    ihdr += std::string(2, '\0');  // deflate, adaptive filtering
    ihdr += static_cast<char>(interlace == PngInterlace::Adam7 ? 1 : 0);
    put_chunk(png, "IHDR", ihdr);
    // One filter byte and one zero byte per pixel, which is a full row for 8-bit grey without
    // interlacing. The other declared rows are not there, so the header can be read but a full
    // decode runs out of data.
    std::string row(1 + width, '\0');
    // compressBound gives the largest size the packed row can need; compress then puts the real
    // size in the same variable, and the resize below cuts off the unused tail.
    uLongf size = compressBound(row.size());
    std::string packed(size, '\0');
    compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(row.data()), row.size());
    packed.resize(size);
    put_chunk(png, "IDAT", packed);
    put_chunk(png, "IEND", "");
    write_file(path, png);
}

namespace {

// GIF stores its integers with the low byte first: 640 (0x0280) becomes 80 02.
void put_u16_le(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}

}  // namespace

void write_gif_by_hand(const fs::path& path, uint16_t screen_width, uint16_t screen_height,
                       const std::vector<GifFrame>& frames) {
    std::string gif = "GIF89a";
    put_u16_le(gif, screen_width);
    put_u16_le(gif, screen_height);
    // The explicit length keeps the zero bytes, which would otherwise end the string at the first
    // of them.
    gif += std::string("\x80\x00\x00", 3);              // a global table of two colours
    gif += std::string("\x00\x00\x00\xff\xff\xff", 6);
    for (const auto& frame : frames) {
        gif += std::string("\x21\xf9\x04", 3);
        // The disposal method sits in bits 2 to 4 of this byte, so 3 becomes 0x0C; the mask keeps
        // larger values out of the neighbouring bits.
        gif += static_cast<char>((frame.disposal & 7) << 2);
        gif += std::string(4, '\0');  // no delay, no transparency, end of the extension
        gif += '\x2c';
        put_u16_le(gif, frame.left);
        put_u16_le(gif, frame.top);
        put_u16_le(gif, frame.width);
        put_u16_le(gif, frame.height);
        // The frame's own flags: no local colour table, so the global one applies, and no
        // interlacing.
        gif += '\0';
        // LZW of 2-bit colours in 3-bit codes: clear, colour 0, end; one data block.
        gif += std::string("\x02\x02\x44\x01\x00", 5);
    }
    gif += '\x3b';
    write_file(path, gif);
}

void write_oriented_jpeg(const fs::path& path, int width, int height, int orientation) {
    // libvips has to be started before its first operation runs.
    init_image_optimizer();
    VipsImage* black = nullptr;
    ASSERT_EQ(vips_black(&black, width, height, "bands", 3, nullptr), 0);
    VipsImage* tagged = nullptr;
    // Metadata may only be changed on an image nobody else shares, so the tag goes on a copy. The
    // copy holds its own reference to the source, which lets the source be released at once.
    ASSERT_EQ(vips_copy(black, &tagged, nullptr), 0);
    g_object_unref(black);
    vips_image_set_int(tagged, VIPS_META_ORIENTATION, orientation);
    ASSERT_EQ(vips_jpegsave(tagged, path.c_str(), nullptr), 0);
    g_object_unref(tagged);
}

PortableAttachmentRecord add_image_attachment(const fs::path& vault, const fs::path& image, const std::string& name,
                                              const std::string& mime_type, const std::optional<std::string>& text) {
    const std::string bytes = read_file(image);
    const std::string hash = sha256_hex(bytes);
    PortableAttachmentRecord record;
    // The id comes from the content alone, so the same bytes under two names get the same id.
    record.id = "att_" + hash.substr(0, 24);
    record.fileHash = hash;
    record.relativePath = "assets/" + name;
    record.originalName = name;
    record.mimeType = mime_type;
    record.fileSize = bytes.size();
    record.createdAt = "2026-01-02T03:04:05+00:00";
    record.sourceKind = "image";
    write_file(vault / record.relativePath, bytes);
    auto written = write_portable_attachment(vault, record, text, {});
    EXPECT_TRUE(written.ok()) << written.error().to_string();
    // After a failed write the test is already marked as failed, and the caller gets the record as
    // it was prepared.
    return written.ok() ? written.value() : record;
}

AttachmentRef attachment_ref_for(const fs::path& vault, const PortableAttachmentRecord& record) {
    AttachmentRef ref;
    ref.id = record.id;
    ref.absolutePath = (vault / record.relativePath).string();
    ref.relativePath = record.relativePath;
    ref.mimeType = record.mimeType;
    ref.originalName = record.originalName;
    return ref;
}

PortableAttachmentRecord stored_record(const fs::path& vault, const std::string& hash) {
    auto loaded = load_portable_attachment_record(vault, hash);
    // The message is built only when the check fails, so error() is not asked of a good result; a
    // load that succeeds but finds nothing reads "no record".
    EXPECT_TRUE(loaded.ok() && loaded.value()) << (loaded.ok() ? "no record" : loaded.error().to_string());
    return loaded.ok() && loaded.value() ? loaded.value()->record : PortableAttachmentRecord{};
}

ResolvedProviderImageCandidate first_candidate(const Result<std::vector<AttachmentRef>>& resolved) {
    EXPECT_TRUE(resolved.ok()) << resolved.error().to_string();
    // The order matters: the list is looked at only after a successful resolution, and its first
    // entry only when there is one.
    if (!resolved.ok() || resolved->empty() || !resolved->at(0).resolvedProviderImage) return {};
    return *resolved->at(0).resolvedProviderImage;
}

std::string dev_log_text() {
    // Never deleted, so the folder object lives as long as the process, like the log sink that
    // writes into it. The sink is installed on the first call, so a test calls this before the
    // events it wants to find in the log.
    static TempDir* dir = new TempDir();
    static const fs::path path = [] {
        fs::path log = *dir / "halvo-dev.log";
        install_dev_log_sink(log, std::fopen(log.c_str(), "a"));
        return log;
    }();
    // The log's FILE was handed to the sink and no handle is kept here, so every open output
    // stream is flushed; lines still in a buffer would be missing from the text.
    std::fflush(nullptr);
    return fs::exists(path) ? read_file(path) : std::string();
}

}  // namespace halvo::testing
