// Turning an audio or video file into text with the configured engine: decoded, resampled and
// transcribed in process ("local_whisper"), or uploaded as it is to OpenAI or Groq.
//
// Blocking: the caller's thread waits until the transcript is ready. Several jobs may run at
// once; each local job loads its own copy of the model. Worker threads only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/result.h"

namespace halvo {

class AppHandle;
struct AppState;

// Files larger than this are not uploaded for a page.
inline constexpr uintmax_t k_max_cloud_upload_bytes = uintmax_t(100) << 20;

// The worker (the Telegram bridge passes its own downloads, with no handle). Local mode decodes on
// one new thread, then transcribes on a second (each joined), sending `transcribe_progress`
// 10 "resampling", 20 "loading model", the "transcribing" steps and 100 "done" when `app` is
// set. Errors: the decoder's and the loader's texts; a decoder text with "unsupported format",
// "cannot create decoder" or "decode error" gets advice to switch to a cloud mode appended;
// "decode panicked" / "transcription panicked" when a thread throws; the cloud clients' texts.
Result<std::string> transcribe_file_worker(AppHandle* app, const AppState& state, const std::filesystem::path& path);

// The page's entry: the path must be absolute and name a regular file (symbolic links followed);
// in a cloud mode its extension must be one the services take and its size at most 100 MiB,
// since the file leaves the machine. Then as transcribe_file_worker. Errors besides the worker's:
// "not an absolute path: {}", "not a regular file: {}", "cannot upload this file type for
// transcription: {}", "file too large to upload for transcription: {}".
Result<std::string> transcribe_file(AppHandle* app, const AppState& state, const std::filesystem::path& path);

}  // namespace halvo
