/*
 * Turns a file into text by the engine the settings select. The page's entry checks the path, and
 * for cloud modes the type and size, before calling the worker, which picks the engine without
 * repeating those checks. Local work passes through two threads in turn, one decoding to samples
 * and one transcribing them, with progress events sent in between. Each thread is joined before
 * the next step, so the samples have one user at a time.
 */
#include "speech/file_transcription.h"

#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include "media/audio_decoder.h"
#include "speech/cloud_transcription.h"
#include "speech/speech_models.h"
#include "speech/whisper_engine.h"
#include "state/app_state.h"

namespace halvo {

namespace {

// Runs `job` on a new thread and waits for it; an exception escaping it gives `panic_text`.
template <typename T, typename Job>
Result<T> run_joined(const char* panic_text, Job job) {
    // Stays empty unless the job returns, so an empty value after the join means it threw. The
    // exception is caught on the job's own thread because one leaving a thread function would
    // terminate the process. The join also makes the result visible here without a lock.
    std::optional<Result<T>> result;
    std::thread thread([&] {
        try {
            result.emplace(job());
        } catch (...) {
            result.reset();
        }
    });
    thread.join();
    if (!result) return Error(panic_text);
    return std::move(*result);
}

// Recognises a format problem by searching the message, so rewording one of these three phrases at
// its source drops the advice. Other texts, such as "decode panicked", pass unchanged.
Error with_local_advice(const Error& error) {
    const std::string& text = error.message();
    if (text.find("unsupported format") == std::string::npos && text.find("cannot create decoder") == std::string::npos &&
        text.find("decode error") == std::string::npos)
        return Error(text);
    return Error(text +
                 ". Local transcription currently supports files decodable by the bundled media stack. If this file "
                 "format is unsupported, switch transcription mode to OpenAI or Groq in Settings.");
}

Result<std::string> transcribe_locally(AppHandle* app, const AppState& state, const std::filesystem::path& path) {
    // Converted to 16 kHz mono while decoding: the recording is never held at its own rate.
    auto decoded = run_joined<std::vector<float>>("decode panicked", [&] { return decode_audio_16k_mono(path); });
    if (!decoded.ok()) return with_local_advice(decoded.error());
    std::vector<float> samples = decoded.release_value();
    emit_transcribe_progress(app, 10, "resampling");

    // The folder and the model id are copied out of the state here, so the transcription thread
    // works from its own values.
    const std::filesystem::path data_dir = state.app_data_dir;
    const std::string model_id = selected_speech_model(state);
    emit_transcribe_progress(app, 20, "loading model");
    // The transcription thread owns the samples; nothing here reads them again.
    auto transcript = run_joined<std::string>(
        "transcription panicked", [app, samples = std::move(samples), data_dir, model_id] {
            return transcribe_samples_chunked(app, samples, data_dir, model_id);
        });
    if (!transcript.ok()) return with_local_advice(transcript.error());
    emit_transcribe_progress(app, 100, "done");
    return transcript;
}

}  // namespace

Result<std::string> transcribe_file_worker(AppHandle* app, const AppState& state, const std::filesystem::path& path) {
    switch (speech_transcription_mode(state)) {
    case SpeechTranscriptionMode::OpenaiApi: return transcribe_with_openai(path);
    case SpeechTranscriptionMode::GroqApi: return transcribe_with_groq(path);
    case SpeechTranscriptionMode::LocalWhisper: break;
    }
    // Reached by the local mode's `break`; the cloud modes have returned above.
    return transcribe_locally(app, state, path);
}

Result<std::string> transcribe_file(AppHandle* app, const AppState& state, const std::filesystem::path& path) {
    if (!path.is_absolute()) return Error("not an absolute path: " + path.string());
    std::error_code ec;
    // A FIFO or device would block the decoder or the upload for ever.
    if (!std::filesystem::is_regular_file(path, ec)) return Error("not a regular file: " + path.string());
    if (speech_transcription_mode(state) != SpeechTranscriptionMode::LocalWhisper) {
        // This is the type table's answer for an unknown extension: "notes.txt" is refused here,
        // "talk.MP3" goes on.
        if (transcription_content_type(path) == "application/octet-stream")
            return Error("cannot upload this file type for transcription: " + path.string());
        const uintmax_t size = std::filesystem::file_size(path, ec);
        // A size that cannot be read is refused like one that is too large. The limit is 100 << 20
        // = 104857600 bytes; a file of exactly that size passes, one byte more does not.
        if (ec || size > k_max_cloud_upload_bytes)
            return Error("file too large to upload for transcription: " + path.string());
    }
    return transcribe_file_worker(app, state, path);
}

}  // namespace halvo
