/*
 * Maps the configured model id to a catalogue row and derives from it the download address,
 * expected digest, size cap and file path. Lookups go through find_speech_model, which always
 * yields a row, so the functions built on it need no case for an unknown id.
 * check_speech_available joins this with the configured mode to tell whether transcription can
 * run, by a stored key or by a file on disk.
 */
#include "speech/speech_models.h"

#include <cstdlib>
#include <optional>
#include <system_error>

#include "core/environment.h"
#include "secure_storage/secret_store.h"

namespace halvo {

// Digests as whisper.cpp publishes them beside its download script.
const std::array<SpeechModelEntry, 4> k_speech_models = {{
    {"tiny.en", "ggml-tiny.en.bin", "Tiny (English)", 75, "c78c86eb1a8faa21b369bcd33207cc90d64ae9df"},
    {"base.en", "ggml-base.en.bin", "Base (English)", 142, "137c40403d78fd54d454da0f9bd998f78703390c"},
    {"small.en", "ggml-small.en.bin", "Small (English)", 466, "db8a495a91d927739e50b3fc1cc4c6b8f6c2d022"},
    {"medium.en", "ggml-medium.en.bin", "Medium (English)", 1500, "8c30f0e44ce9560643ebd10bbe50cd20eafd3723"},
}};

// For the 75 MiB row: 78,643,200 bytes plus 7,864,320 gives 86,507,520. The 64-bit type is needed
// because the 1500 MiB row times 10 no longer fits in 32 bits.
uint64_t speech_model_max_bytes(const SpeechModelEntry& entry) {
    const uint64_t nominal = uint64_t(entry.size_mb) << 20;
    return nominal + nominal * k_speech_model_size_margin_percent / 100;
}

std::string speech_model_url(const SpeechModelEntry& entry) {
    // Trailing slashes are dropped from the base so that the join below puts exactly one between
    // the parts.
    std::string base =
        nonempty_environment_value("HALVO_SPEECH_MODEL_BASE_URL").value_or(std::string(k_speech_model_base_url));
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/whisper.cpp/resolve/main/" + std::string(entry.file_name);
}

std::string expected_speech_model_sha1(const SpeechModelEntry& entry) {
    // The digest variable counts only along with the address variable; set alone, it cannot change
    // what is accepted from the published address.
    if (nonempty_environment_value("HALVO_SPEECH_MODEL_BASE_URL"))
        if (auto digest = nonempty_environment_value("HALVO_SPEECH_MODEL_SHA1")) return *digest;
    return std::string(entry.sha1);
}

const SpeechModelEntry& find_speech_model(std::string_view id) {
    for (const auto& entry : k_speech_models)
        if (entry.id == id) return entry;
    // The fallback is found by position, so reordering the catalogue would change which model
    // unknown ids get.
    return k_speech_models[1];
}

// Only the catalogue's file name enters the path, never the id, so a configured id cannot lead
// outside the models folder.
std::filesystem::path speech_model_path(const std::filesystem::path& data_dir, std::string_view id) {
    return data_dir / "models" / std::string(find_speech_model(id).file_name);
}

bool is_speech_model_downloaded(const std::filesystem::path& data_dir, std::string_view id) {
    std::error_code ec;
    auto path = speech_model_path(data_dir, id);
    auto size = std::filesystem::file_size(path, ec);
    // The error must be tested first: on failure file_size returns the largest uintmax_t, which
    // would pass the size comparison.
    return !ec && size > k_min_speech_model_bytes;
}

SpeechTranscriptionMode speech_transcription_mode(const AppState& state) {
    auto mode = state.config.with([](const HalvoConfig& config) { return config.ui.speechTranscriptionMode; });
    return mode.ok() ? mode.value() : SpeechTranscriptionMode::LocalWhisper;
}

std::string selected_speech_model(const AppState& state) {
    auto id = state.config.with([](const HalvoConfig& config) {
        return config.ui.speechModel.value_or(std::string(k_default_speech_model));
    });
    return id.ok() ? id.value() : std::string(k_default_speech_model);
}

bool speech_key_present(std::string_view name) {
    auto stored = get_secret(k_speech_secret_scope, name);
    // Two layers are checked: the store answered, and it holds an entry under that name.
    return stored.ok() && stored.value().has_value();
}

bool check_speech_available(const AppState& state) {
    switch (speech_transcription_mode(state)) {
    case SpeechTranscriptionMode::OpenaiApi: return speech_key_present(k_openai_speech_key_name);
    case SpeechTranscriptionMode::GroqApi: return speech_key_present(k_groq_speech_key_name);
    // Local mode leaves the switch for the file check below.
    case SpeechTranscriptionMode::LocalWhisper: break;
    }
    return is_speech_model_downloaded(state.app_data_dir, selected_speech_model(state));
}

}  // namespace halvo
