/*
 * Runs whisper.cpp over a recording and returns the text. transcribe_samples_chunked loads the
 * model once, cuts the samples into blocks and passes each to run_whisper, which pairs the shared
 * context with a decoding state of its own. Block texts are joined in order, with a progress event
 * after each block that was tried.
 */
#include "speech/whisper_engine.h"

#include <memory>
#include <mutex>

#include <whisper.h>

#include "core/handles.h"
#include "core/text_trim.h"
#include "core/utf8.h"
#include "speech/speech_models.h"
#include "state/app_handle.h"

namespace halvo {

namespace {

constexpr int k_whisper_threads = 2;

using WhisperState = std::unique_ptr<whisper_state, Freer<whisper_free_state>>;

// whisper.cpp and ggml print every load step to standard error; our callers report failures.
void silence_whisper_log() {
    // The log callback is a setting of the whole process, so one call is enough, and call_once
    // keeps concurrent loads from setting it at the same time.
    static std::once_flag once;
    std::call_once(once, [] { whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr); });
}

}  // namespace

Result<SpeechContext> load_whisper_model(const std::filesystem::path& data_dir, std::string_view model_id) {
    const std::filesystem::path path = speech_model_path(data_dir, model_id);
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    if (ec) return Error("model not found at " + path.string());
    const std::string text = path.string();
    if (!is_valid_utf8(text)) return Error("invalid model path");
    // whisper.cpp takes a C string, which would end at the NUL and name a different file.
    if (text.find('\0') != std::string::npos)
        return Error("failed to load whisper model: path contains a NUL byte");

    silence_whisper_log();
    whisper_context_params params = whisper_context_default_params();
    // Inference stays on the CPU. With token timestamps by DTW turned off, the other dtw values
    // have no effect.
    params.use_gpu = false;
    params.flash_attn = false;
    params.gpu_device = 0;
    params.dtw_token_timestamps = false;
    params.dtw_aheads_preset = WHISPER_AHEADS_NONE;
    params.dtw_n_top = -1;
    params.dtw_aheads = {0, nullptr};
    params.dtw_mem_size = size_t(128) << 20;
    // The context is made without a decoding state, because run_whisper creates one per call; the
    // _no_state variant avoids allocating one that would go unused.
    whisper_context* context = whisper_init_from_file_with_params_no_state(text.c_str(), params);
    if (!context) return Error("failed to load whisper model: Failed to create a new whisper context.");
    return SpeechContext(context, whisper_free);
}

Result<std::string> run_whisper(const SpeechContext& context, std::span<const float> samples) {
    // The state holds the results of this run and is freed on each return, so the segment texts
    // must be copied into joined before then.
    WhisperState state(whisper_init_state(context.get()));
    if (!state) return Error("Failed to create a new whisper context.");

    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.greedy.best_of = 1;
    params.n_threads = k_whisper_threads;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.token_timestamps = false;
    params.language = "en";
    params.suppress_blank = true;
    params.suppress_nst = true;
    // The sample count is passed as an int; the blocks cut by transcribe_samples_chunked hold at
    // most 480,000 samples and fit easily.
    if (whisper_full_with_state(context.get(), state.get(), params, samples.data(), int(samples.size())) != 0)
        return Error("whisper failed to transcribe the block");

    std::string joined;
    const int segments = whisper_full_n_segments_from_state(state.get());
    for (int i = 0; i < segments; ++i) {
        (void)whisper_full_n_tokens_from_state(state.get(), i);
        const char* segment = whisper_full_get_segment_text_from_state(state.get(), i);
        if (!segment) return Error("whisper gave no text for segment " + std::to_string(i));
        std::string_view text(segment);
        // One invalid segment fails the whole block, including the segments already joined.
        if (!is_valid_utf8(text)) return Error("whisper gave text that is not UTF-8");
        text = trim_white_space(text);
        if (text.empty()) continue;
        if (!joined.empty()) joined += ' ';
        joined += text;
    }
    return joined;
}

void emit_transcribe_progress(AppHandle* app, uint8_t percent, std::string_view stage) {
    if (!app) return;
    nlohmann::ordered_json payload;
    payload["percent"] = percent;
    payload["stage"] = stage;
    (void)emit_app_event(*app, "transcribe_progress", payload);
}

Result<std::string> transcribe_samples_chunked(AppHandle* app, std::span<const float> samples,
                                               const std::filesystem::path& data_dir, std::string_view model_id) {
    // Loading comes before the sample count is looked at, so a missing model is an error even for
    // an empty recording.
    const SpeechContext context = TRY(load_whisper_model(data_dir, model_id));
    // Rounds up: 1,000,000 samples give 3 blocks, the last with 40,000 samples. No samples give 0
    // blocks, and the loop does not run.
    const size_t blocks = (samples.size() + k_whisper_block_samples - 1) / k_whisper_block_samples;
    std::string transcript;
    for (size_t k = 1; k <= blocks; ++k) {
        std::span<const float> block =
            samples.subspan((k - 1) * k_whisper_block_samples,
                            std::min(k_whisper_block_samples, samples.size() - (k - 1) * k_whisper_block_samples));
        // Only the last block can be this short. Skipping it also skips its progress event: with
        // 481,000 samples the second block has 1,000, so the last percentage sent is 80 * 1 / 2 +
        // 20 = 60.
        if (block.size() < k_whisper_min_block_samples) continue;
        auto text = run_whisper(context, block);
        // A failed block is dropped without a trace in the result, so one bad stretch does not
        // lose the rest of the recording.
        if (text.ok() && !text.value().empty()) {
            if (!transcript.empty()) transcript += ' ';
            transcript += text.value();
        }
        // Starts above 20 and reaches 100 with the last block: three blocks report 46, 73 and 100.
        // The multiplication comes first so that integer division does not cut the fraction to 0.
        emit_transcribe_progress(app, uint8_t(80 * k / blocks + 20), "transcribing");
    }
    return std::string(trim_white_space(transcript));
}

}  // namespace halvo
