/*
 * Turns events into redacted text and sends it to standard error and to the log file.
 * dev_log_write builds its line through format_log_line, which sanitises the tokens and passes
 * each value through format_log_value and redact; dev_log_write_line redacts a ready-made line
 * instead. Both end in emit. The shared state is g_sink, set by a compare-and-swap in
 * install_dev_log_sink; writes made before that are dropped.
 */
#include "dev_log/dev_log.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <mutex>
#include <unistd.h>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "core/regex.h"
#include "dev_log/bot_path_redaction.h"
#include "core/time_format.h"
#include "core/utf8.h"

namespace halvo {

namespace fs = std::filesystem;

namespace {

// The path does not change after construction, so dev_log_path reads it without a lock; file_lock
// covers only the writing of lines.
struct DevLogSink {
    fs::path path;
    std::FILE* file;
    std::mutex file_lock;
};

// Filled at most once and never emptied, so readers need no lock.
std::atomic<DevLogSink*> g_sink{nullptr};

// Holds the stream's own lock across the write and the flush, so other stdio users of stderr in
// this process cannot get between them.
void write_stderr(std::string_view line) {
    flockfile(stderr);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    funlockfile(stderr);
}

// Writes to the descriptor directly, past the stdio buffer, so no line waits there for a flush.
// The lock spans the whole loop because a short write would otherwise let another thread's line
// into the middle of this one.
void write_file_line(DevLogSink& sink, std::string_view line) {
    std::lock_guard lock(sink.file_lock);
    int fd = fileno(sink.file);
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a failed write is dropped; the next line tries again
        done += size_t(n);
    }
}

// The two outputs are locked separately, so lines from two threads may appear in a different order
// on standard error and in the file.
void emit(DevLogSink& sink, std::string_view line) {
    write_stderr(line);
    write_file_line(sink, line);
}

// The characters a value may hold and still be written without quotes. Space, "=" and the quote
// are left out because they would blur where a value ends or the next key begins.
bool is_bare_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '/' || c == ':' || c == '@' || c == '_';
}

// Picks characters that would be invisible or misleading in a log. Combining marks are tested
// first, since they would attach to the character before them; of the space separators only the
// plain space stays as it is.
bool needs_unicode_escape(char32_t c) {
    if (u_hasBinaryProperty(UChar32(c), UCHAR_GRAPHEME_EXTEND)) return true;
    switch (u_charType(UChar32(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR: return true;
    case U_SPACE_SEPARATOR: return c != U' ';
    default: return false;
    }
}

}  // namespace

std::string_view log_level_text(LogLevel level) {
    switch (level) {
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
    }
    return "INFO";
}

bool dev_log_enabled() { return g_sink.load(std::memory_order_acquire) != nullptr; }

void install_dev_log_sink(fs::path path, std::FILE* file) {
    auto* sink = new DevLogSink{std::move(path), file, {}};
    DevLogSink* expected = nullptr;
    // The release half publishes the fully built sink to the acquire loads in the readers. A
    // caller that finds a sink already installed closes its own file and frees its own object.
    if (!g_sink.compare_exchange_strong(expected, sink, std::memory_order_acq_rel)) {
        std::fclose(sink->file);
        delete sink;
    }
    // The installed sink lives until the process ends; the C runtime closes its file.
}

std::optional<fs::path> dev_log_path() {
    auto* sink = g_sink.load(std::memory_order_acquire);
    if (!sink) return std::nullopt;
    return sink->path;
}

std::string sanitize_log_token(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for_each_scalar(text, [&](char32_t c, std::string_view) {
        // The range test comes first, so the cast to char below only ever sees ASCII.
        bool keep = c < 0x80 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                 c == '-' || c == '.' || c == '_');
        out += keep ? char(c) : '_';
    });
    return out;
}

std::string redact_bot_path_segments(std::string_view text) {
    // The secret runs up to a slash, white space, quote, "?" or "#", so the method name survives:
    // "/bot123:abc/getMe" becomes "/bot<redacted>/getMe".
    static const Regex segment = Regex::must(R"re(\bbot\d+:[^/\s"'?#]+)re");
    return segment.replace_all(text, std::string_view("bot<redacted>"));
}

// The order of the passes matters. The authorization pattern stops at white space, so the bearer
// pass must go first: "Authorization: Bearer abc" becomes "Authorization: Bearer [redacted]", then
// "Authorization: [redacted] [redacted]". Run the other way round, the word "Bearer" would be
// replaced and "abc" would stay. Image data goes before the long-value pass so that it keeps its
// own label.
std::string redact(std::string_view text) {
    static const Regex image_data_url = Regex::must(R"re(data:image/[A-Za-z0-9.+-]+;base64,[A-Za-z0-9+/=\r\n]+)re");
    static const Regex bearer = Regex::must(R"re((?i)bearer\s+[A-Za-z0-9._~+/=-]+)re");
    static const Regex authorization = Regex::must(R"re((?i)("?authorization"?\s*[:=]\s*)"?[^",\s}]+"?)re");
    static const Regex credential =
        Regex::must(R"re((?i)((?:api[_-]?key|token|secret|password)"?\s*[:=]\s*)"?[^",\s}]+"?)re");
    static const Regex long_quoted = Regex::must(R"re("([^"]{220,})")re");

    std::string out = image_data_url.replace_all(text, std::string_view("[redacted image data-url]"));
    out = bearer.replace_all(out, std::string_view("Bearer [redacted]"));
    out = authorization.replace_all(out, std::string_view("$1[redacted]"));
    out = credential.replace_all(out, std::string_view("$1[redacted]"));
    // Measures what the earlier passes left, so a quoted value they shortened below the limit
    // stays in the line.
    out = long_quoted.replace_all(out, [](const RegexMatch& m) {
        return fmt::format("\"[redacted long value: {} chars]\"", m.group(1).size());
    });
    return redact_bot_path_segments(out);
}

std::string format_log_value(std::string_view raw) {
    // Redaction has to precede quoting: the patterns look for plain quotes around keys and values,
    // and the backslashes added below would stop them matching.
    std::string value = redact(raw);
    bool bare = true;
    // An empty value passes as bare and shows as "key=" with nothing after it.
    for (char c : value)
        if (!is_bare_char(c)) { bare = false; break; }
    if (bare) return value;

    std::string out = "\"";
    for_each_scalar(value, [&](char32_t c, std::string_view bytes) {
        switch (c) {
        case U'\\': out += "\\\\"; return;
        case U'"': out += "\\\""; return;
        case U'\t': out += "\\t"; return;
        case U'\r': out += "\\r"; return;
        case U'\n': out += "\\n"; return;
        case U'\0': out += "\\0"; return;
        default: break;
        }
        if (needs_unicode_escape(c))
            out += fmt::format("\\u{{{:x}}}", uint32_t(c));
        else
            out += bytes;
    });
    out += '"';
    return out;
}

std::string format_log_line(std::string_view stamp, LogLevel level, std::string_view target, std::string_view event,
                            const LogFields& fields) {
    std::string line = fmt::format("{} {} {}.{}", stamp, log_level_text(level), sanitize_log_token(target),
                                   sanitize_log_token(event));
    for (const auto& f : fields) {
        line += ' ';
        line += sanitize_log_token(f.key);
        line += '=';
        line += format_log_value(f.value);
    }
    // Line feeds inside keys have become "_" and those inside values "\n" escapes, so a field
    // cannot break the line in two.
    line += '\n';
    return line;
}

void dev_log_write(LogLevel level, std::string_view target, std::string_view event, const LogFields& fields) {
    auto* sink = g_sink.load(std::memory_order_acquire);
    // Checked before the clock is read or any text is built, which keeps a closed log cheap.
    if (!sink) return;
    auto stamp = format_log_timestamp(std::chrono::system_clock::now());
    emit(*sink, format_log_line(stamp, level, target, event, fields));
}

// Redacts the text as a whole but does not quote or escape it; that is left to the caller.
void dev_log_write_line(std::string_view line) {
    auto* sink = g_sink.load(std::memory_order_acquire);
    if (!sink) return;
    std::string out = redact(line);
    out += '\n';
    emit(*sink, out);
}

LogField log_field(std::string_view key, std::string_view value) { return {std::string(key), std::string(value)}; }
LogField log_field_owned(std::string_view key, std::string value) { return {std::string(key), std::move(value)}; }
LogField log_field_str(std::string_view key, std::string_view value) { return log_field(key, value); }
LogField log_error_field(const Error& error) { return {"error", error.message()}; }
LogField log_field_u32(std::string_view key, uint32_t value) { return {std::string(key), std::to_string(value)}; }
LogField log_field_int(std::string_view key, int64_t value) { return {std::string(key), std::to_string(value)}; }
LogField log_field_uint(std::string_view key, uint64_t value) { return {std::string(key), std::to_string(value)}; }
LogField log_field_bool(std::string_view key, bool value) { return {std::string(key), value ? "true" : "false"}; }
LogField dev_log_path_field(std::string_view key, const fs::path& path) {
    return {std::string(key), lossy_utf8(path.native())};
}


}  // namespace halvo
