// Audio of a video, downloaded by the yt-dlp program into the temporary folder, with the video's
// title. Two runs of the program: one reads the title, one downloads the best audio stream; every
// line the download writes to standard error goes to the UI as a `yt_dlp_progress` event.
//
// The address always follows "--", so one beginning with "-" is never read as an option. The
// title run has 60 s; the download is killed after 10 minutes without output. Both runs lead
// process groups of their own, die with the thread that started them, and get an environment
// without this process's secrets.
//
// Threads: any; the task blocks its caller. Several calls may run at once.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace halvo {

class AppHandle;

struct YoutubeAudio {
    std::string filePath;
    std::optional<std::string> title;
};

nlohmann::ordered_json to_json(const YoutubeAudio& audio);

struct YoutubeAudioOptions {
    std::chrono::milliseconds title_timeout{60000};
    std::chrono::milliseconds silence_timeout{600000};
    std::filesystem::path temp_dir;  // empty: the system's temporary folder
};

// The program "yt-dlp" beside this executable, else the one on PATH. Error: "yt-dlp not found: {}".
Result<std::filesystem::path> yt_dlp_command();

// Runs both runs and finds the file "halvo_yt_{uuid}.{ext}" the download left. Errors:
// "yt-dlp not found: {}", "yt-dlp spawn failed: {}", "yt-dlp exited with code Some(N)." or
// "...None." with " Last output: {last error line, at most 700 characters}" (control characters
// removed), "yt-dlp produced no output for {N} ms" (killed), the fixed text for a macOS library
// block, "yt-dlp did not produce output file".
Result<YoutubeAudio> extract_youtube_audio_task(AppHandle& app, const std::string& url,
                                                const YoutubeAudioOptions& options = {});

}  // namespace halvo
