// The speech settings and the local models: the built-in catalogue of four English whisper.cpp
// models, where a model file lives, and whether the configured transcription engine can run.
//
// Every operation reads the configuration afresh (AppState's configuration lock held only while
// copying), so a change through set_config is seen by the next call. Nothing here fails: errors of
// the configuration lock, the file system or the secret store make the answer false (or the
// default).
//
// Threads: any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/halvo_config.h"
#include "state/app_state.h"

namespace halvo {

struct SpeechModelEntry {
    std::string_view id;
    std::string_view file_name;
    std::string_view label;
    uint32_t size_mb;  // nominal, in MiB, at least the published file's size; shown, and caps the download
    std::string_view sha1;  // of the published file, lower-case hexadecimal
};

// In catalogue order: tiny.en, base.en, small.en, medium.en.
extern const std::array<SpeechModelEntry, 4> k_speech_models;

inline constexpr std::string_view k_default_speech_model = "base.en";
// A file of this size or less is a failed download (an error page), not a model.
inline constexpr uintmax_t k_min_speech_model_bytes = 1'000'000;
// The catalogue sizes are rounded; a tenth more leaves room for a republished file, while an
// endless or wrong answer stops long before it fills the disk.
inline constexpr uint64_t k_speech_model_size_margin_percent = 10;

// The most bytes a download of the model may bring: its catalogue size plus the margin.
uint64_t speech_model_max_bytes(const SpeechModelEntry& entry);

inline constexpr std::string_view k_speech_secret_scope = "speech";
inline constexpr std::string_view k_openai_speech_key_name = "openai_api_key";
inline constexpr std::string_view k_groq_speech_key_name = "groq_api_key";

// The row whose id equals `id` byte for byte; the "base.en" row for any other id.
const SpeechModelEntry& find_speech_model(std::string_view id);

// Where the models are published: the host and the publishing account. The environment variable
// "HALVO_SPEECH_MODEL_BASE_URL" replaces both (tests point it at a server on 127.0.0.1).
inline constexpr std::string_view k_speech_model_base_url = "https://huggingface.co/ggerganov";

// {base}/whisper.cpp/resolve/main/{file name}, with the base above or its override.
std::string speech_model_url(const SpeechModelEntry& entry);

// The SHA-1 a downloaded file must have: the row's, or "HALVO_SPEECH_MODEL_SHA1" when it is set
// together with "HALVO_SPEECH_MODEL_BASE_URL" (a test host serves other bytes).
std::string expected_speech_model_sha1(const SpeechModelEntry& entry);

// {data_dir}/models/{file name of find_speech_model(id)}.
std::filesystem::path speech_model_path(const std::filesystem::path& data_dir, std::string_view id);

// The model file exists and is larger than 1,000,000 bytes; false on any metadata error.
bool is_speech_model_downloaded(const std::filesystem::path& data_dir, std::string_view id);

// `ui.speechTranscriptionMode` (LocalWhisper when the configuration cannot be read).
SpeechTranscriptionMode speech_transcription_mode(const AppState& state);

// `ui.speechModel` as configured (empty or unknown ids unchanged), "base.en" when absent.
std::string selected_speech_model(const AppState& state);

// Whether a transcription key of the speech scope is stored (any value, even empty); a store
// error counts as absent.
bool speech_key_present(std::string_view name);

// Local mode: the selected model's file is downloaded; a cloud mode: its key is stored.
bool check_speech_available(const AppState& state);

}  // namespace halvo
