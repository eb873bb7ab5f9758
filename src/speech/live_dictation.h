// Live dictation: the default microphone is recorded on a dictation thread of its own. In local
// mode the thread transcribes every slice (ticks_per_slice ticks, 3 s by default) with the
// in-process engine and sends each new text as `speech_partial`; in the cloud modes it keeps the
// whole recording and uploads it once after the stop. A session ends with `speech_final` (the
// whole transcript, trimmed) or `speech_error` (the failure's text), and always with
// `speech_ended` (null) last.
//
// The session's state is SpeechState (state/managed_state.h): the running flag, and behind the
// session lock the finishing flag and the started stream. start_speech is refused unless the
// state is idle; every way out of the thread, a thrown exception included, ends the session so
// the next start is accepted.
//
// Threads: the commands from any thread; the dictation thread is detached, and counted in
// SpeechState::threads so an orderly end can wait for it (wait_for_dictation_end). The thread
// lets go of the application handle before it is counted out.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio_input/sample_ring.h"
#include "config/halvo_config.h"
#include "core/result.h"
#include "state/app_handle.h"
#include "state/app_state.h"
#include "state/managed_state.h"

namespace halvo {

// What a recording runs with, read once when it starts.
struct DictationRequest {
    std::filesystem::path data_dir;
    std::string model_id;
    SpeechTranscriptionMode mode = SpeechTranscriptionMode::LocalWhisper;
};

// Reads the data folder, the selected model and the mode from `state`, marks the recording as
// wanted and starts the detached dictation thread (which keeps `app` and the parts of `speech`).
// Error: "already recording" unless the state is idle (a poisoned session lock counts as busy);
// the system's text when no thread can be started (the session is then idle again).
Result<void> start_speech(const std::shared_ptr<AppHandle>& app, const SpeechState& speech, const AppState& state);

// Clears the running flag, marks a running recording as finishing and stops its stream at once;
// the thread finishes with the samples already captured. With no session it changes nothing.
void stop_speech(const SpeechState& speech);

// The dictation thread's body (start_speech runs it on the thread, inside a catch-all).
void run_speech_capture(AppHandle& app, const SpeechState& speech, const DictationRequest& request);

// Idle again: the flag false, finishing false, the stream taken out and stopped.
void end_speech_session(const SpeechState& speech);

// Every sample now in the ring, in order, as 16 kHz mono.
std::vector<float> drain_captured_audio(SampleRing& ring, uint32_t sample_rate, uint16_t channels);

void emit_speech_partial(AppHandle& app, std::string_view text);
// end_speech_session, then `speech_ended`.
void emit_speech_ended(AppHandle& app, const SpeechState& speech);

// Write the recording as "halvo_transcription_{uuid}.wav" in the system's temporary folder
// (created new, readable by the user alone), upload it with transcribe_with_openai /
// transcribe_with_groq, and remove it on every way out. Errors: the file system's text for the
// file; the cloud client's texts.
Result<std::string> transcribe_dictation_openai(std::span<const float> samples);
Result<std::string> transcribe_dictation_groq(std::span<const float> samples);

// Waits until no dictation thread of `speech` runs; answers false when `limit` passed first.
bool wait_for_dictation_end(const SpeechState& speech, std::chrono::milliseconds limit);

}  // namespace halvo
