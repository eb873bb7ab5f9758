// In-process speech recognition with whisper.cpp: loading the selected model, transcribing one
// block of 16 kHz mono samples, and transcribing a whole recording in 30-second blocks with
// progress events.
//
// A loaded context is shared by reference count and freed (whisper_free) when its last holder
// lets go. Each run_whisper call makes its own decoding state, so several threads may transcribe
// with one context at once; the computation itself runs on 2 threads of whisper.cpp's own per call.
// Call these from worker threads, never the main thread: a block takes seconds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

struct whisper_context;

namespace halvo {

class AppHandle;

using SpeechContext = std::shared_ptr<whisper_context>;

// 30 s at 16000 Hz: whisper's input window.
inline constexpr size_t k_whisper_block_samples = 480000;
// A final block shorter than 0.1 s is not transcribed.
inline constexpr size_t k_whisper_min_block_samples = 1600;

// Loads {data_dir}/models/{file of model_id} (an id outside the catalogue loads "base.en").
// Errors: "model not found at {path}" when the file's metadata cannot be read; "invalid model
// path" for a path that is not UTF-8; "failed to load whisper model: Failed to create a new
// whisper context." when whisper.cpp refuses the file.
Result<SpeechContext> load_whisper_model(const std::filesystem::path& data_dir, std::string_view model_id);

// Greedy English transcription of one block (best_of 1, 2 threads, blanks and non-speech
// suppressed, nothing printed): the segments' texts trimmed, empty ones dropped, joined by one
// space; may be empty. Error: the engine failed, or a segment's text is not UTF-8.
Result<std::string> run_whisper(const SpeechContext& context, std::span<const float> samples);

// Sends `transcribe_progress` {percent, stage} when `app` is not null; delivery errors are dropped.
void emit_transcribe_progress(AppHandle* app, uint8_t percent, std::string_view stage);

// Loads the model, then transcribes `samples` (16 kHz mono) block by block: a block that fails
// or is shorter than 0.1 s adds nothing, and after each transcribed block progress
// 80 * k / n + 20 is sent with stage "transcribing". Answers the joined text trimmed (empty for
// no samples), or the loader's error.
Result<std::string> transcribe_samples_chunked(AppHandle* app, std::span<const float> samples,
                                               const std::filesystem::path& data_dir, std::string_view model_id);

}  // namespace halvo
