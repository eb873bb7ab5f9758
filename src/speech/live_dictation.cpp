/*
 * Records the microphone on a detached thread and reports the speech as application events. A
 * start claims the session under its lock and launches the thread, which loads the model if the
 * mode is local, opens the stream, stores it in the session and then loops over slices until the
 * running flag drops. Stopping clears the flag and stops the stream; the thread then drains what
 * is left, sends the final text and ends the session. The running flag, the finishing flag and the
 * stored stream are shared between the commands and the thread, and a separate counter tells a
 * waiting quit when the threads are done.
 */
#include "speech/live_dictation.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "audio_input/audio_input_stream.h"
#include "core/text_trim.h"
#include "core/unique_fd.h"
#include "core/uuid.h"
#include "core/write_all.h"
#include "media/audio_samples.h"
#include "speech/cloud_transcription.h"
#include "speech/speech_models.h"
#include "speech/whisper_engine.h"

namespace halvo {

namespace {

// 0.1 s at 16 kHz: anything shorter is neither transcribed nor uploaded.
constexpr size_t k_min_slice_samples = 1600;

// How far the dictation thread has come in ending its session, so its last-resort catch neither
// ends a session twice (a start in between would be stopped) nor sends anything after
// `speech_ended`.
enum class SessionEnd { Open, Ended, Announced };
// One copy per thread: run_dictation_thread resets it, end_speech_session and send_speech_ended
// advance it, and the catch at the end reads it.
thread_local SessionEnd t_session_end = SessionEnd::Open;

void emit_speech_text(AppHandle& app, std::string_view event, std::string_view text) {
    (void)emit_app_event(app, event, nlohmann::ordered_json(std::string(text)));
}

// Sends `speech_ended` alone, for paths that have ended the session already: ending it again
// after the event could stop a session started in between.
void send_speech_ended(AppHandle& app) {
    (void)emit_app_event(app, "speech_ended", nullptr);
    // Set after the send, so if sending throws, the state is still Ended and the catch tries the
    // event again.
    t_session_end = SessionEnd::Announced;
}

// The session is ended before the events go out, so a page that answers `speech_error` or
// `speech_ended` with a new start is not refused.
void fail_session(AppHandle& app, const SpeechState& speech, std::string_view text) {
    end_speech_session(speech);
    emit_speech_text(app, "speech_error", text);
    send_speech_ended(app);
}

void append_text(std::string& transcript, std::string_view text) {
    if (!transcript.empty()) transcript += ' ';
    transcript += text;
}

bool is_cloud(SpeechTranscriptionMode mode) { return mode != SpeechTranscriptionMode::LocalWhisper; }

// An open and started microphone with the ring it fills.
struct Capture {
    // Kept with the ring because its sample rate and channel count are needed again at each drain.
    AudioInputDevice device;
    std::shared_ptr<SampleRing> ring;
    std::shared_ptr<AudioStreamHolder> stream;
};

// The device comes first because the ring's size depends on its format, and the stream needs the
// ring to fill. A failing step returns its error through TRY. On success the stream is already
// recording, though the session does not know it yet.
Result<Capture> open_capture() {
    Capture capture;
    capture.device = TRY(default_audio_input_device());
    capture.ring = std::make_shared<SampleRing>(capture_ring_capacity(capture.device.sample_rate, capture.device.channels));
    auto stream = TRY(AudioInputStream::open(capture.device, capture.ring));
    capture.stream = std::make_shared<AudioStreamHolder>(std::move(stream));
    TRY(capture.stream->start());
    return capture;
}

// The recording loop and the finish, after the stream is stored in the session.
class Dictation {
public:
    // The handle, the speech state and the request are held by reference and must outlive
    // record(); the model and the capture are moved in.
    Dictation(AppHandle& app, const SpeechState& speech, const DictationRequest& request, SpeechContext model,
              Capture capture)
        : m_app(app), m_speech(speech), m_request(request), m_model(std::move(model)), m_capture(std::move(capture)) {}

    void record() {
        while (true) {
            wait_for_slice();
            take_slice(drain());
            // Tested after the drain, so audio caught before the stop is taken as a slice first.
            // finish() drains once more for samples that arrived since.
            if (!m_speech.running->load()) break;
        }
        finish();
    }

private:
    void wait_for_slice() {
        // Sleeps in single ticks rather than a whole slice, so a stop is noticed within about one
        // tick.
        for (unsigned ticks = 0; ticks < m_speech.timing.ticks_per_slice && m_speech.running->load(); ++ticks)
            std::this_thread::sleep_for(m_speech.timing.tick);
    }

    std::vector<float> drain() {
        return drain_captured_audio(*m_capture.ring, m_capture.device.sample_rate, m_capture.device.channels);
    }

    void take_slice(std::vector<float> slice) {
        // The samples have already left the ring, so a short slice is lost rather than joined to
        // the next: a tail of 0.05 s, 800 samples, is dropped.
        if (slice.size() < k_min_slice_samples) return;
        if (is_cloud(m_request.mode)) {
            // Grows for as long as the recording lasts: 16000 floats of 4 bytes are 64 kB a
            // second, about 38 MB for ten minutes.
            m_recording.insert(m_recording.end(), slice.begin(), slice.end());
            return;
        }
        auto text = run_whisper(m_model, slice);
        // A slice the engine cannot transcribe is dropped without a message.
        if (!text.ok() || text.value().empty()) return;
        append_text(m_transcript, text.value());
        // Carries the new slice's text alone; the whole transcript goes out in `speech_final`.
        emit_speech_partial(m_app, text.value());
    }

    void finish() {
        take_slice(drain());
        // Slices under the minimum were never added, so this skips the upload when nothing usable
        // was recorded.
        if (is_cloud(m_request.mode) && m_recording.size() >= k_min_slice_samples) {
            auto text = m_request.mode == SpeechTranscriptionMode::GroqApi ? transcribe_dictation_groq(m_recording)
                                                                            : transcribe_dictation_openai(m_recording);
            // A failed upload ends with `speech_error` and `speech_ended`; no `speech_final` is
            // sent.
            if (!text.ok()) return fail_session(m_app, m_speech, text.error().message());
            if (!text.value().empty()) {
                append_text(m_transcript, text.value());
                emit_speech_partial(m_app, text.value());
            }
        }
        // Sent even when nothing was recognised, with an empty text. It must precede the next
        // call, because `speech_ended` is the last event of a session.
        emit_speech_text(m_app, "speech_final", trim_white_space(m_transcript));
        emit_speech_ended(m_app, m_speech);
    }

    AppHandle& m_app;
    const SpeechState& m_speech;
    const DictationRequest& m_request;
    SpeechContext m_model;
    Capture m_capture;
    std::string m_transcript;
    std::vector<float> m_recording;  // cloud modes
};

// Removes the file when the upload is left by any way, an exception included.
class RemoveOnExit {
public:
    explicit RemoveOnExit(std::filesystem::path path) : m_path(std::move(path)) {}
    ~RemoveOnExit() {
        // The error code form of remove does not throw, which matters in a destructor that may run
        // while another exception unwinds.
        std::error_code ignored;
        std::filesystem::remove(m_path, ignored);
    }
    RemoveOnExit(const RemoveOnExit&) = delete;
    RemoveOnExit& operator=(const RemoveOnExit&) = delete;

private:
    std::filesystem::path m_path;
};

Result<std::string> transcribe_dictation(std::span<const float> samples,
                                         Result<std::string> (*transcribe)(const std::filesystem::path&)) {
    std::error_code ec;
    auto folder = std::filesystem::temp_directory_path(ec);
    if (ec) return Error(ec.message());
    const auto path = folder / fmt::format("halvo_transcription_{}.wav", uuid_v4());
    // The user's voice: a new file (never one planted under the name) that only the user reads.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return Error(std::strerror(errno));
    // Created after the open has succeeded: O_EXCL makes the open fail on an existing file, and
    // that file must not be removed here.
    RemoveOnExit remove(path);
    TRY(write_all(fd.get(), encode_wav(samples)));
    // Closed before the upload because a write error can surface as late as close. release() gives
    // up the descriptor so that UniqueFd does not close it again.
    if (::close(fd.release()) != 0) return Error(std::strerror(errno));
    return transcribe(path);
}

void run_dictation_thread(const std::shared_ptr<AppHandle>& app, const SpeechState& speech,
                          const DictationRequest& request) {
    t_session_end = SessionEnd::Open;
    std::string failure;
    try {
        run_speech_capture(*app, speech, request);
        return;
    } catch (const std::exception& error) {
        failure = error.what();
    } catch (...) {
        failure = "dictation failed";
    }
    // Does just the steps still missing: an open session is failed in full, an ended one gets its
    // last event, and after that event the text goes to stderr alone.
    switch (t_session_end) {
    case SessionEnd::Open: return fail_session(*app, speech, failure);
    case SessionEnd::Ended: return send_speech_ended(*app);
    case SessionEnd::Announced:
        std::fprintf(stderr, "[speech] %s\n", failure.c_str());
        return;
    }
}

}  // namespace

Result<void> start_speech(const std::shared_ptr<AppHandle>& app, const SpeechState& speech, const AppState& state) {
    auto claimed = speech.session->with([&](SpeechSession& session) -> Result<void> {
        // A stopped recording has running false but stays `finishing` while its thread works on
        // the rest, so both are tested. Testing and setting under one lock keeps two simultaneous
        // starts from both succeeding.
        if (speech.running->load() || session.finishing) return Error("already recording");
        session.finishing = false;
        session.stream.reset();
        speech.running->store(true);
        return {};
    });
    if (!claimed.ok()) return Error("already recording");

    // Read once on the caller's thread, so a settings change during the recording does not affect
    // it.
    DictationRequest request{state.app_data_dir, selected_speech_model(state), speech_transcription_mode(state)};
    {
        std::lock_guard lock(speech.threads->mutex);
        // Counted before the thread exists; otherwise a wait right after the start could see zero
        // and return too early.
        ++speech.threads->running;
    }
    // Holds its own share of the counter, since the detached thread may outlive the caller's
    // SpeechState.
    auto thread_ended = [threads = speech.threads] {
        std::lock_guard lock(threads->mutex);
        --threads->running;
        threads->ended.notify_all();
    };
    try {
        std::thread([app = std::shared_ptr<AppHandle>(app), speech, request, thread_ended]() mutable {
            run_dictation_thread(app, speech, request);
            // Let go of the handle before telling a waiting quit that this thread is done.
            app.reset();
            thread_ended();
        }).detach();
    } catch (const std::system_error& error) {
        // No thread will run to do this, so the count and the claimed session are both undone
        // here.
        thread_ended();
        end_speech_session(speech);
        return Error(error.what());
    }
    return {};
}

void stop_speech(const SpeechState& speech) {
    const bool was_running = speech.running->exchange(false);
    auto taken = speech.session->with([&](SpeechSession& session) {
        // Keeps new starts refused until the thread calls end_speech_session, which clears the
        // mark.
        if (was_running) session.finishing = true;
        // Taking the stream out means a second stop finds null and does nothing. The stream is
        // stopped after the lock is released.
        return std::exchange(session.stream, nullptr);
    });
    if (taken.ok() && taken.value()) taken.value()->stop();
}

void run_speech_capture(AppHandle& app, const SpeechState& speech, const DictationRequest& request) {
    SpeechContext model;
    if (!is_cloud(request.mode)) {
        auto loaded = load_whisper_model(request.data_dir, request.model_id);
        if (!loaded.ok()) return fail_session(app, speech, loaded.error().message());
        model = std::move(loaded).release_value();
    }
    // A stop while the model was loading ends here, before the microphone is opened, with
    // `speech_ended` alone.
    if (!speech.running->load()) return emit_speech_ended(app, speech);

    auto opened = open_capture();
    if (!opened.ok()) return fail_session(app, speech, opened.error().message());
    Capture capture = std::move(opened).release_value();

    auto stored = speech.session->with([&](SpeechSession& session) {
        // stop_speech clears the flag before it takes this lock. So either the cleared flag is
        // seen here, or the stop comes later and finds the stored stream; a stop cannot slip
        // between the two.
        if (!speech.running->load()) return false;
        session.stream = capture.stream;
        return true;
    });
    if (!stored.ok() || !stored.value()) {
        // This stream never reached the session, so end_speech_session would not find it to stop
        // it.
        capture.stream->stop();
        return emit_speech_ended(app, speech);
    }
    Dictation(app, speech, request, std::move(model), std::move(capture)).record();
}

void end_speech_session(const SpeechState& speech) {
    // Marked first, so an exception from the lines below does not make the catch end the session a
    // second time.
    t_session_end = SessionEnd::Ended;
    speech.running->store(false);
    // Works on a poisoned lock too, where stop_speech gives up; without that the stream could stay
    // in the session.
    auto taken = speech.session->with_even_if_poisoned([](SpeechSession& session, bool) {
        session.finishing = false;
        return std::exchange(session.stream, nullptr);
    });
    if (taken) taken->stop();
}

std::vector<float> drain_captured_audio(SampleRing& ring, uint32_t sample_rate, uint16_t channels) {
    // For example, 3 s of 48 kHz stereo are 288000 values, or 144000 frames, and come out as about
    // 48000 samples.
    return resample_to_16k_mono(ring.drain(), sample_rate, channels);
}

void emit_speech_partial(AppHandle& app, std::string_view text) { emit_speech_text(app, "speech_partial", text); }

void emit_speech_ended(AppHandle& app, const SpeechState& speech) {
    end_speech_session(speech);
    send_speech_ended(app);
}

Result<std::string> transcribe_dictation_openai(std::span<const float> samples) {
    return transcribe_dictation(samples, transcribe_with_openai);
}

Result<std::string> transcribe_dictation_groq(std::span<const float> samples) {
    return transcribe_dictation(samples, transcribe_with_groq);
}

bool wait_for_dictation_end(const SpeechState& speech, std::chrono::milliseconds limit) {
    std::unique_lock lock(speech.threads->mutex);
    // The condition is tested before waiting, so with no thread running this returns true at once.
    // The wait releases the mutex, which lets thread_ended lower the count.
    return speech.threads->ended.wait_for(lock, limit, [&] { return speech.threads->running == 0; });
}

}  // namespace halvo
