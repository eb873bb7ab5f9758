#include "speech/speech_models.h"

#include <system_error>

#include "secure_storage/secret_store.h"

namespace halvo {

// The whisper.cpp GGML files as their publisher hosts them; only the file name varies.
#define HALVO_SPEECH_MODEL_URL(file) "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/" file

const std::array<SpeechModelEntry, 4> k_speech_models = {{
    {"tiny.en", "ggml-tiny.en.bin", "Tiny (English)", 75, HALVO_SPEECH_MODEL_URL("ggml-tiny.en.bin")},
    {"base.en", "ggml-base.en.bin", "Base (English)", 142, HALVO_SPEECH_MODEL_URL("ggml-base.en.bin")},
    {"small.en", "ggml-small.en.bin", "Small (English)", 466, HALVO_SPEECH_MODEL_URL("ggml-small.en.bin")},
    {"medium.en", "ggml-medium.en.bin", "Medium (English)", 1500, HALVO_SPEECH_MODEL_URL("ggml-medium.en.bin")},
}};

#undef HALVO_SPEECH_MODEL_URL

const SpeechModelEntry& find_speech_model(std::string_view id) {
    for (const auto& entry : k_speech_models)
        if (entry.id == id) return entry;
    return k_speech_models[1];
}

std::filesystem::path speech_model_path(const std::filesystem::path& data_dir, std::string_view id) {
    return data_dir / "models" / std::string(find_speech_model(id).file_name);
}

bool is_speech_model_downloaded(const std::filesystem::path& data_dir, std::string_view id) {
    std::error_code ec;
    auto path = speech_model_path(data_dir, id);
    auto size = std::filesystem::file_size(path, ec);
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
    return stored.ok() && stored.value().has_value();
}

bool check_speech_available(const AppState& state) {
    switch (speech_transcription_mode(state)) {
    case SpeechTranscriptionMode::OpenaiApi: return speech_key_present(k_openai_speech_key_name);
    case SpeechTranscriptionMode::GroqApi: return speech_key_present(k_groq_speech_key_name);
    case SpeechTranscriptionMode::LocalWhisper: break;
    }
    return is_speech_model_downloaded(state.app_data_dir, selected_speech_model(state));
}

}  // namespace halvo
