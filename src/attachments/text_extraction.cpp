/*
 * Turns an attachment into text and labelled segments, choosing the route by MIME type. Text and
 * JSON are read directly, PDF text comes from a helper process run under time, memory, CPU and
 * output limits, and EPUB is handed to its own reader. The text and PDF routes meet in
 * split_text_segments, which cuts the text with chunk_lines and numbers the pieces. Failures along
 * the way become an empty result, with a line on standard error for some of them.
 */
#include "attachments/text_extraction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <fmt/format.h>

#include "attachment_store/store_text.h"
#include "core/process.h"
#include "core/unique_fd.h"
#include "core/utf8.h"
#include "ebook/epub_text.h"

namespace halvo {

namespace {

// Both bounds are in bytes. The ceiling is exclusive, so joining a line to a chunk that has
// reached the floor gives at most 1800 bytes.
constexpr size_t k_segment_floor = 500;
constexpr size_t k_segment_ceiling = 1801;
constexpr size_t k_helper_error_cap = 4096;

void print_line(const std::string& line) { std::fprintf(stderr, "[attachments] %s\n", line.c_str()); }

// The file's bytes when it is a regular file of at most `limit` bytes (a link at `path` is not
// followed: a vault from elsewhere must not feed an outside file to the index). Nothing otherwise;
// an oversized file is reported.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, uint64_t limit) {
    // O_NONBLOCK keeps the open from hanging on a named pipe with no writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. Such files are then refused by the type check,
    // which uses the open descriptor so that it judges the very file being read.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    if (static_cast<uint64_t>(info.st_size) > limit) {
        print_line(fmt::format("{} is too large to extract ({} bytes, limit {})", path.string(), info.st_size, limit));
        return std::nullopt;
    }
    std::string bytes;
    char buffer[64 * 1024];
    while (true) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        // Counted again while reading, since the file can grow after its size was taken.
        if (bytes.size() + static_cast<size_t>(n) > limit) {
            print_line(fmt::format("{} is too large to extract (over {} bytes)", path.string(), limit));
            return std::nullopt;
        }
        bytes.append(buffer, static_cast<size_t>(n));
    }
    return bytes;
}

bool is_regular_pdf_within(const std::filesystem::path& path, uint64_t limit) {
    // lstat looks at a link itself, so a link to a PDF is refused as not being a regular file.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    if (static_cast<uint64_t>(info.st_size) > limit) {
        print_line(fmt::format("{} is too large to extract ({} bytes, limit {})", path.string(), info.st_size, limit));
        return false;
    }
    return true;
}

// Uses the real location of the running executable, not the working directory. If that link can't
// be read, the bare helper name is passed on.
std::filesystem::path default_pdf_helper() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path(k_pdf_text_helper) : exe.parent_path() / k_pdf_text_helper;
}

// One of three outcomes: `text` is set on success, `crashed` when a signal ended the helper, and
// otherwise `error` says why there is no text.
struct PdfRun {
    std::optional<std::string> text;
    bool crashed = false;
    std::string error;
};

PdfRun fail(std::string error) { return PdfRun{std::nullopt, false, std::move(error)}; }

// Runs the helper under the limits; a run that passes the time limit or writes more than the cap
// is killed with its whole process group.
PdfRun run_pdf_helper(const std::filesystem::path& path, const ExtractionLimits& limits) {
    ProcessSpec spec;
    spec.program = limits.pdf_helper.empty() ? default_pdf_helper() : limits.pdf_helper;
    spec.args = {path.string()};
    spec.env = std::map<std::string, std::string>{};  // it needs nothing of ours, secrets least of all
    spec.stdin_mode = Stdio::Null;
    spec.stdout_mode = Stdio::Pipe;
    spec.stderr_mode = Stdio::Pipe;
    spec.memory_limit_bytes = limits.pdf_memory_limit;
    spec.cpu_limit_seconds = limits.pdf_cpu_seconds;
    spec.new_process_group = true;
    // Keeps the helper from outliving this program if it dies in the middle of an extraction.
    spec.parent_death_signal = SIGKILL;
    auto spawned = Process::spawn(spec);
    if (!spawned.ok()) return fail(spawned.error().to_string());
    Process process = std::move(spawned).release_value();

    // A wall-time bound beside the CPU limit, because a helper that merely waits uses no CPU time.
    // The steady clock is unaffected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + limits.pdf_time_limit;
    std::string output;
    std::string errors;
    while (true) {
        // The cast drops fractions, so less than one millisecond left counts as timed out.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            (void)process.kill_group(SIGKILL);
            return fail(fmt::format("timed out after {} ms", limits.pdf_time_limit.count()));
        }
        auto event = process.next_event(left);
        if (!event.ok()) {
            (void)process.kill_group(SIGKILL);
            return fail(event.error().to_string());
        }
        // The wait ended without an event; the next turn of the loop checks the deadline again.
        if (!*event) continue;
        switch ((*event)->kind) {
        case ProcessEvent::Kind::StdoutLine:
            output += (*event)->line;
            // Tested after the append, so the buffer may pass the cap by one line before the
            // helper is killed.
            if (output.size() > limits.max_pdf_text_bytes) {
                (void)process.kill_group(SIGKILL);
                return fail(fmt::format("text larger than {} bytes", limits.max_pdf_text_bytes));
            }
            break;
        case ProcessEvent::Kind::StderrLine:
            // Past the cap, lines are still received but dropped, so a talkative helper does not
            // stall on a full pipe. The last line kept may run over the cap.
            if (errors.size() < k_helper_error_cap) errors += (*event)->line;
            break;
        case ProcessEvent::Kind::Exited: {
            const ExitStatus& status = (*event)->status;
            // Comes before the exit code is considered, since the code is dereferenced further
            // down and a signalled process has none to report.
            if (status.signal) return PdfRun{std::nullopt, true, {}};
            if (!status.success()) {
                // Only the last line of the messages is reported: "warning\nbad table\n" gives
                // "bad table". Trimming comes first, or the final line break would leave an empty
                // last line.
                std::string_view message = trim_unicode_white_space(errors);
                if (auto last = message.rfind('\n'); last != std::string_view::npos) message.remove_prefix(last + 1);
                return fail(message.empty() ? fmt::format("exit status {}", *status.code) : lossy_utf8(message));
            }
            return PdfRun{std::move(output), false, {}};
        }
        }
    }
}

std::optional<ExtractedAttachmentText> extract_pdf(const std::filesystem::path& path, const ExtractionLimits& limits) {
    if (!is_regular_pdf_within(path, limits.max_pdf_bytes)) return std::nullopt;
    PdfRun run = run_pdf_helper(path, limits);
    if (run.crashed) {
        print_line(fmt::format("pdf extraction panicked for {}", path.string()));
        return std::nullopt;
    }
    if (!run.text) {
        print_line(fmt::format("pdf extraction error for {}: {}", path.string(), run.error));
        return std::nullopt;
    }
    // Invalid bytes from the helper are replaced, not treated as a failure. The trimmed view
    // points into a temporary, so it must be copied into a string within this same statement.
    std::string text(trim_unicode_white_space(lossy_utf8(*run.text)));
    // The length is in bytes after trimming: ten two-byte letters make 20 and pass.
    if (text.size() < 20) {
        print_line(fmt::format("pdf text too short ({} chars): {}", text.size(), path.string()));
        return std::nullopt;
    }
    return split_text_segments(path, "pdf_text", std::move(text), std::nullopt);
}

// A title that isn't blank is returned untrimmed. Otherwise "my-trip_notes.pdf" gives "my trip
// notes", while a stem that is invalid UTF-8 or consists only of dashes falls through to
// "Document".
std::string segment_label(const std::filesystem::path& path, const std::optional<AttachmentSourceMetadata>& metadata) {
    if (metadata && metadata->title && !trim_unicode_white_space(*metadata->title).empty()) return *metadata->title;
    std::string stem = path.stem().string();
    if (is_valid_utf8(stem)) {
        for (char& c : stem) {
            if (c == '-' || c == '_') c = ' ';
        }
        if (!trim_unicode_white_space(stem).empty()) return stem;
    }
    return "Document";
}

}  // namespace

std::optional<ExtractedAttachmentText> extract_attachment_text(const std::filesystem::path& path,
                                                               std::string_view mime_type,
                                                               const ExtractionLimits& limits) {
    // Parameters are not stripped: "text/plain; charset=utf-8" matches by its prefix, but
    // "application/json; charset=utf-8" matches nothing.
    if (mime_type.starts_with("text/") || mime_type == "application/json") {
        auto bytes = read_regular_file(path, limits.max_text_bytes);
        // Unlike PDF output, a file that isn't valid UTF-8 is rejected whole and not repaired.
        if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
        return split_text_segments(path, "manual", std::move(*bytes), std::nullopt);
    }
    if (mime_type == "application/pdf") return extract_pdf(path, limits);
    if (mime_type == "application/epub+zip") {
        auto book = extract_epub_text(path);
        if (!book.ok()) return std::nullopt;
        return std::move(book).release_value();
    }
    return std::nullopt;
}

std::vector<std::string> chunk_lines(std::string_view text) {
    std::vector<std::string> chunks;
    std::string buffer;
    auto close_chunk = [&] {
        // `content` is a view into the buffer, so it is copied into the list before the buffer is
        // cleared.
        std::string_view content = trim_unicode_white_space(buffer);
        if (!content.empty()) chunks.emplace_back(content);
        buffer.clear();
    };
    std::string_view rest = text;
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        // With no line break left, `end` is npos and the unit is the whole remainder. Trimming
        // also removes the carriage return of Windows line ends.
        std::string_view unit = trim_unicode_white_space(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (unit.empty()) continue;
        if (buffer.empty()) {
            buffer = unit;
        } else if (buffer.size() >= k_segment_floor && buffer.size() + unit.size() + 2 >= k_segment_ceiling) {
            close_chunk();
            buffer = unit;
        } else {
            buffer += "\n\n";
            buffer += unit;
        }
    }
    close_chunk();
    return chunks;
}

ExtractedAttachmentText split_text_segments(const std::filesystem::path& path, std::string_view text_source,
                                            std::string text, std::optional<AttachmentSourceMetadata> metadata) {
    ExtractedAttachmentText result;
    result.textSource = std::string(text_source);
    result.sourceKind = "document";
    // Taken before the metadata is moved into the result below.
    const std::string label = segment_label(path, metadata);

    for (auto& content : chunk_lines(text)) {
        // Numbered from the segments already stored, so ordinals run from 1 without gaps. Blank
        // text gives no segments.
        uint64_t ordinal = result.segments.size() + 1;
        result.segments.push_back({ordinal, label, fmt::format("chunk-{}", ordinal), std::move(content)});
    }
    // Can be moved now, because the chunks are copies and don't point into it.
    result.text = std::move(text);
    result.metadata = std::move(metadata);
    return result;
}

}  // namespace halvo
