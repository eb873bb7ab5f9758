/*
 * Runs yt-dlp as a child process to learn a video's title and download its sound, then finds the
 * file left on disk. extract_youtube_audio_task drives this: read_title comes first and may return
 * nothing without stopping the work, then the download's events are read until exit, silence or a
 * broken stream, and find_output looks for the file by its unique name. Error lines are sent to
 * the UI and also collected, since failed_download builds its message from them. The title run has
 * one deadline for the whole run, while the download's limit restarts with each event.
 */
#include "media/youtube_audio.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/executable_file.h"
#include "core/json_reader.h"
#include "core/process.h"
#include "core/text_trim.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "state/app_handle.h"

namespace halvo {

namespace {

using Clock = std::chrono::steady_clock;

// yt-dlp takes the first alternative between slashes that the video offers, so m4a wins over mp3,
// ogg and webm. The final "best" accepts a file with picture and sound when there is no audio-only
// stream.
constexpr std::string_view k_format = "bestaudio[ext=m4a]/bestaudio[ext=mp3]/bestaudio[ext=ogg]/bestaudio[ext=webm]/bestaudio/best";
constexpr std::string_view k_macos_block =
    "Halvo could not start the bundled YouTube downloader because macOS blocked one of its embedded libraries. "
    "Update Halvo and try again.";

ProcessSpec downloader_spec(const std::filesystem::path& program, std::vector<std::string> args) {
    ProcessSpec spec;
    spec.program = program;
    spec.args = std::move(args);
    spec.stdin_mode = Stdio::Null;
    spec.stdout_mode = Stdio::Pipe;
    spec.stderr_mode = Stdio::Pipe;
    // A group of its own lets kill_group also end helper programs that the downloader started.
    spec.new_process_group = true;
    spec.parent_death_signal = SIGKILL;
    return spec;
}

// The first non-empty standard-output line, trimmed; none when the run cannot start, ends without
// one, or passes its time.
std::optional<std::string> read_title(const std::string& url, std::chrono::milliseconds limit) {
    auto program = yt_dlp_command();
    if (!program.ok()) return std::nullopt;
    auto spec = downloader_spec(*program, {"--get-title", "--no-playlist", "--skip-download", "--", url});
    spec.stderr_mode = Stdio::Null;
    auto process = Process::spawn(spec);
    if (!process.ok()) return std::nullopt;
    std::optional<std::string> title;
    // Fixed once before the loop, so a program that keeps writing cannot stretch the limit: with
    // 60 s and an event at 45 s, the next wait is at most 15 s.
    const auto deadline = Clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        auto event = process->next_event(left);
        if (!event.ok() || !event->has_value()) break;
        const ProcessEvent& e = **event;
        // The exit status is not looked at: a title already printed counts even if the run then
        // failed. Reading goes on after the title to reach this event, and later lines are
        // ignored.
        if (e.kind == ProcessEvent::Kind::Exited) return title;
        if (e.kind == ProcessEvent::Kind::StdoutLine && !title) {
            const std::string line = lossy_utf8(e.line);
            std::string_view trimmed = trim_white_space(line);
            if (!trimmed.empty()) title = std::string(trimmed);
        }
    }
    (void)process->kill_group(SIGKILL);
    // A title found before the limit survives the kill.
    return title;
}

std::string first_chars(std::string_view text, size_t count) {
    std::string out;
    size_t n = 0;
    for_each_scalar(text, [&](char32_t, std::string_view bytes) {
        // Counts code points rather than bytes, so a multi-byte character is not cut in half.
        if (n++ < count) out += bytes;
    });
    return out;
}

// Control characters would let the downloader's output draw over what the UI shows.
std::string without_controls(std::string_view text) {
    std::string out;
    for_each_scalar(text, [&](char32_t c, std::string_view bytes) {
        if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return;
        out += bytes;
    });
    return out;
}

Error failed_download(const std::vector<std::string>& error_lines, const ExitStatus& status) {
    std::string joined;
    for (const auto& line : error_lines) joined += line;
    if (joined.find("Failed to load Python shared library") != std::string::npos &&
        joined.find("different Team IDs") != std::string::npos) {
        std::fprintf(stderr, "yt-dlp macOS library validation failure:\n%s\n", joined.c_str());
        return Error(std::string(k_macos_block));
    }
    std::string detail;
    // Walks backwards to the last line that is not blank. It is shortened before controls are
    // removed, so at most 700 characters plus "..." remain.
    for (auto it = error_lines.rbegin(); it != error_lines.rend(); ++it) {
        std::string_view trimmed = trim_white_space(*it);
        if (trimmed.empty()) continue;
        std::string last = utf8_char_count(trimmed) > 700 ? first_chars(trimmed, 700) + "..." : std::string(trimmed);
        detail = fmt::format(" Last output: {}", without_controls(last));
        break;
    }
    std::string code = status.code ? fmt::format("Some({})", *status.code) : "None";
    return Error(fmt::format("yt-dlp exited with code {}.{}", code, detail));
}

Result<std::filesystem::path> find_output(const std::filesystem::path& folder, const std::string& template_name) {
    std::error_code ec;
    if (std::filesystem::exists(folder / template_name, ec)) return folder / template_name;
    // What stays is "halvo_yt_", the id and the dot, so a file with any extension matches; names
    // ending in ".part" are unfinished downloads.
    const std::string prefix = template_name.substr(0, template_name.find("%(ext)s"));
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return Error("yt-dlp did not produce output file");
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().native();
        if (!is_valid_utf8(name) || !name.starts_with(prefix) || name.ends_with(".part")) continue;
        return entry.path();
    }
    return Error("yt-dlp did not produce output file");
}

}  // namespace

nlohmann::ordered_json to_json(const YoutubeAudio& audio) {
    nlohmann::ordered_json out;
    out["filePath"] = audio.filePath;
    out["title"] = value_or_null(audio.title);
    return out;
}

Result<std::filesystem::path> yt_dlp_command() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        auto beside = self.parent_path() / "yt-dlp";
        if (is_executable_file(beside)) return beside;
    }
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    while (!rest.empty()) {
        size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        // A shell reads an empty PATH entry as the current folder; here it is skipped.
        if (dir.empty()) continue;
        auto candidate = std::filesystem::path(dir) / "yt-dlp";
        if (is_executable_file(candidate)) return candidate;
    }
    return Error("yt-dlp not found: no yt-dlp beside the application and none on PATH");
}

Result<YoutubeAudio> extract_youtube_audio_task(AppHandle& app, const std::string& url, const YoutubeAudioOptions& options) {
    std::filesystem::path folder = options.temp_dir;
    if (folder.empty()) {
        std::error_code ec;
        folder = std::filesystem::temp_directory_path(ec);
        if (ec) return Error(fmt::format("yt-dlp did not produce output file"));
    }
    // A fresh id per call keeps simultaneous downloads in one folder from finding each other's
    // file. yt-dlp replaces %(ext)s with the real extension, which is not known beforehand.
    const std::string template_name = fmt::format("halvo_yt_{}.%(ext)s", uuid_v4());
    const std::string output_template = lossy_utf8((folder / template_name).native());

    YoutubeAudio result;
    result.title = read_title(url, options.title_timeout);

    // Looked up again because read_title turns a missing program into a missing title; here it
    // becomes the error.
    auto program = yt_dlp_command();
    if (!program.ok()) return program.release_error();
    auto process = Process::spawn(downloader_spec(
        *program, {"--no-playlist", "--no-part", "-f", std::string(k_format), "-o", output_template, "--", url}));
    if (!process.ok()) return Error(fmt::format("yt-dlp spawn failed: {}", process.error().message()));

    std::vector<std::string> error_lines;
    for (;;) {
        auto event = process->next_event(options.silence_timeout);
        if (!event.ok()) break;  // the stream ended without a termination: look for the file
        // An empty event means that the limit passed in silence. The kill comes before the wait,
        // which could otherwise last as long as the stalled program.
        if (!event->has_value()) {
            (void)process->kill_group(SIGKILL);
            (void)process->wait();
            return Error(fmt::format("yt-dlp produced no output for {} ms", options.silence_timeout.count()));
        }
        const ProcessEvent& e = **event;
        if (e.kind == ProcessEvent::Kind::StderrLine) {
            std::string line = lossy_utf8(e.line);
            (void)emit_app_event(app, "yt_dlp_progress", nlohmann::ordered_json{{"line", line}});
            // Kept for failed_download; the move comes last because the event above still needs
            // the text.
            error_lines.push_back(std::move(line));
        } else if (e.kind == ProcessEvent::Kind::Exited) {
            if (!e.status.success()) return failed_download(error_lines, e.status);
            break;
        }
    }
    // A successful exit is not enough: without a matching file the call fails. A broken stream
    // also ends up here, and a file that is found then counts as the result.
    auto found = TRY(find_output(folder, template_name));
    result.filePath = lossy_utf8(found.native());
    return result;
}

}  // namespace halvo
