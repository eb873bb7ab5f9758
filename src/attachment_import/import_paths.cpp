/*
 * Turns the loose inputs of an import, such as dropped text, file names and hashes, into the
 * strings an import works with. Nothing here touches the disk, so an answer says nothing about
 * whether a file exists or what it holds. The type comes from the extension alone and the
 * importable check works on that type, so a file with an unlisted extension is not importable.
 */
#include "attachment_import/import_paths.h"

#include <unicode/uchar.h>

#include <array>
#include <utility>

#include "core/percent_decode.h"
#include "core/text_trim.h"
#include "core/unicode_classes.h"
#include "core/utf8.h"

namespace halvo {

namespace fs = std::filesystem;

namespace {

// What follows "file://": a host before the first '/' is dropped ("localhost/x" keeps its '/').
std::string_view path_of_file_url(std::string_view rest) {
    if (rest.size() >= 10 && rest.starts_with("localhost/")) return rest.substr(9);
    if (rest.starts_with('/')) return rest;
    const size_t slash = rest.find('/');
    // Any other host is cut the same way: "box/dir/a.pdf" gives "/dir/a.pdf". Text with no '/' at
    // all is left whole and becomes a relative path.
    if (slash != std::string_view::npos) return rest.substr(slash);
    return rest;
}

}  // namespace

fs::path normalize_import_path(std::string_view text) {
    // White space is trimmed once, before the quotes, so blanks inside the quotes stay part of the
    // path. Each end loses its quotes separately, so an unpaired one goes too.
    std::string_view trimmed = trim_white_space(text);
    while (!trimmed.empty() && trimmed.front() == '"') trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == '"') trimmed.remove_suffix(1);
    if (trimmed.size() >= 7 && trimmed.starts_with("file://")) {
        // Only URLs are decoded; a plain path with "%20" in its name keeps those characters.
        return fs::path(percent_decode(path_of_file_url(trimmed.substr(7))));
    }
    return fs::path(std::string(trimmed));
}

std::string mime_type_for_path(const fs::path& path) {
    const std::string name = path.filename().native();
    const size_t dot = name.rfind('.');
    // A leading dot starts no extension, so ".pdf" has none. Only the last dot counts: "a.tar.gz"
    // is looked up as "gz".
    if (dot == std::string::npos || dot == 0) return "application/octet-stream";
    std::string ext = name.substr(dot + 1);
    if (!is_valid_utf8(ext)) return "application/octet-stream";
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> k_types = {{
        {"md", "text/markdown"},
        {"txt", "text/plain"},
        {"csv", "text/csv"},
        {"json", "application/json"},
        {"pdf", "application/pdf"},
        {"epub", "application/epub+zip"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"png", "image/png"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"heic", "image/heic"},
        {"heif", "image/heic"},
    }};
    for (const auto& [extension, mime] : k_types)
        if (ext == extension) return std::string(mime);
    return "application/octet-stream";
}

bool is_importable_mime(std::string_view mime) {
    return mime.starts_with("image/") || mime.starts_with("text/") || mime == "application/pdf" ||
           mime == "application/json" || mime == "application/epub+zip";
}

std::string attachment_id_from_hash(std::string_view file_hash) {
    // A hash shorter than 24 characters is used whole, since substr stops at its end.
    return "att_" + std::string(file_hash.substr(0, 24));
}

std::string import_file_name(const fs::path& path) {
    std::string name = path.filename().native();
    // The name is empty for a path that ends in a separator, such as "dir/".
    if (name.empty() || !is_valid_utf8(name)) return "file";
    return name;
}

std::string sanitize_asset_name(std::string_view name) {
    std::string mapped;
    for_each_scalar(name, [&](char32_t c, std::string_view bytes) {
        if (c == '.') {
            mapped += '.';
        } else if (c >= 'A' && c <= 'Z') {
            mapped += static_cast<char>(c - 'A' + 'a');
        } else if (is_unicode_alphanumeric(c)) {
            mapped += bytes;
        } else {
            mapped += '-';
        }
    });
    std::string out;
    size_t start = 0;
    // Joins the non-empty pieces between dashes: "My  Scan (1).PDF" is mapped to
    // "my--scan--1-.pdf" and comes out as "my-scan-1-.pdf". The dash before ".pdf" stays because
    // it is not at either end.
    while (start <= mapped.size()) {
        size_t end = mapped.find('-', start);
        if (end == std::string::npos) end = mapped.size();
        if (end > start) {
            if (!out.empty()) out += '-';
            out.append(mapped, start, end - start);
        }
        start = end + 1;
    }
    return out;
}

std::string source_kind_for_import(std::string_view mime, const std::optional<ExtractedAttachmentText>& extraction) {
    // An extraction decides even for an image, so a picture whose text was read may get a more
    // exact kind than "image".
    if (extraction) return extraction->sourceKind;
    return mime.starts_with("image/") ? "image" : "document";
}

}  // namespace halvo
