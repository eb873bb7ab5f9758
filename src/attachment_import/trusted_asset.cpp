/*
 * Decides whether an asset path given as text may be used, and answers either the resolved file or
 * the first reason against it. Checks on the text come first and need no disk. The path is then
 * resolved with its links followed and must still lie in the vault's assets folder, after which
 * the file's type, mode bits and leading bytes are looked at. These later checks work on the
 * resolved target and not on the text given.
 */
#include "attachment_import/trusted_asset.h"

#include <fcntl.h>
#include <magic.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "attachment_import/import_paths.h"
#include "core/handles.h"
#include "core/path_within.h"
#include "core/text_trim.h"
#include "core/unique_fd.h"

namespace halvo {

namespace fs = std::filesystem;

namespace {

using Magic = std::unique_ptr<magic_set, Freer<magic_close>>;

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "scheme:" as in a URL: a letter, then letters, digits, '+', '-' and '.'.
bool has_url_scheme(std::string_view path) {
    // A '/' before the colon rules a scheme out, since it is no scheme character: "assets/a:b.png"
    // has none, while "file:x" does.
    const size_t colon = path.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view scheme = path.substr(0, colon);
    if (!is_ascii_letter(scheme.front())) return false;
    for (char c : scheme)
        if (!is_ascii_letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    return true;
}

// Splits on '/' alone, which is enough because the caller has refused backslashes by then.
bool has_parent_component(std::string_view path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

// The first line that is neither blank nor a comment opens a desktop entry.
bool is_desktop_entry(std::string_view head) {
    size_t start = 0;
    while (start < head.size()) {
        size_t end = head.find('\n', start);
        if (end == std::string_view::npos) end = head.size();
        std::string_view line = trim_white_space(head.substr(start, end - start));
        if (!line.empty() && line.front() != '#') return line == "[Desktop Entry]";
        start = end + 1;
    }
    return false;
}

// What the content is, by its first bytes and the system's file-type database; true for a program
// the desktop would run rather than show.
bool is_program(int fd) {
    char head[4096];
    // At most the first 4096 bytes are judged. A failed read counts as a program, as do the
    // failures further down, so content that cannot be examined is refused.
    ssize_t n = ::pread(fd, head, sizeof head, 0);
    if (n < 0) return true;
    std::string_view bytes(head, static_cast<size_t>(n));
    // The literal is in two parts because 'E' is a hex digit and would otherwise be read as part
    // of the \x7f escape.
    if (bytes.starts_with("#!") || bytes.starts_with("\x7f" "ELF") || is_desktop_entry(bytes)) return true;
    // The MIME flag makes libmagic answer with the type names compared below; the other two keep
    // it from looking into compressed files and tar archives.
    Magic magic(magic_open(MAGIC_MIME_TYPE | MAGIC_NO_CHECK_COMPRESS | MAGIC_NO_CHECK_TAR));
    // The null path loads libmagic's default database.
    if (!magic || magic_load(magic.get(), nullptr) != 0) return true;
    const char* type = magic_buffer(magic.get(), head, static_cast<size_t>(n));
    if (!type) return true;
    // The text belongs to the libmagic handle, so this view may be used only while `magic` lives.
    std::string_view mime = type;
    return mime.find("executable") != std::string_view::npos || mime == "application/x-sharedlib" ||
           mime == "application/x-desktop" || mime.starts_with("text/x-shellscript") ||
           mime == "application/x-dosexec" || mime == "application/x-mach-binary";
}

}  // namespace

Result<fs::path> trusted_asset_target(const fs::path& vault, std::string_view asset_path) {
    std::string_view p = trim_white_space(asset_path);
    if (p.empty()) return Error("asset path is required");
    if (has_url_scheme(p)) return Error("asset path must not include a URL scheme");
    if (p.find('\\') != std::string_view::npos) return Error("asset path must use forward slash separators");
    if (p.starts_with('/')) return Error("asset path must be relative");
    if (!p.starts_with("assets/")) return Error("asset path must be under assets/");
    if (has_parent_component(p)) return Error("asset path must not contain parent traversal");
    std::error_code ec;
    const fs::path real_vault = fs::canonical(vault, ec);
    if (ec) return Error("notes directory not found");
    // Fails when the file does not exist. A link under assets/ is replaced by what it points to,
    // which the next check then measures.
    const fs::path target = fs::canonical(vault / fs::path(std::string(p)), ec);
    if (ec) return Error("asset file not found");
    // Compared with the resolved vault because the target is resolved too; a vault reached through
    // a link would otherwise not match its own files.
    if (!path_within(target, real_vault / "assets"))
        return Error("asset path resolved outside the vault assets directory");
    struct stat info {};
    if (::stat(target.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return Error("asset path does not point to a file");

    // The type is that of the resolved name, so a link "a.png" to "b.bin" is judged as "b.bin".
    if (!is_importable_mime(mime_type_for_path(target))) return Error("asset type is not allowed");
    // Opened as resolved above and without waiting; checked again on the descriptor in case the
    // name was swapped meanwhile.
    UniqueFd fd(::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    // Fills `info` again, so the mode test below speaks of the opened file and not of the one seen
    // by the earlier stat.
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return Error("asset path does not point to a file");
    // One execute bit for owner, group or others is enough: mode 0644 passes and 0744 does not.
    if (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) return Error("asset file is executable");
    if (is_program(fd.get())) return Error("asset content is a program");
    return target;
}

}  // namespace halvo
