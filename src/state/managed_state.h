// The managed state objects registered after AppState, in their idle state at registration
// (TerminalAuthState belongs to the terminal login and DesktopUpdaterState to the updater; each is
// defined there). Each
// slot holds a handle whose type belongs to the subsystem that fills it (declared, not defined,
// here), so this header does not depend on those subsystems.
//
// Threads: any thread, through the slots' locks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "state/guarded.h"

namespace halvo {

class AudioStreamHolder;         // the recording's audio stream (audio_input)
struct TelegramPollTask;         // the running long-poll task (telegram)

// The live-dictation session, behind the session lock.
struct SpeechSession {
    // True from a stop until the dictation thread has finished its last slice or upload.
    bool finishing = false;
    // The live stream, held once it has started; stopping it closes the microphone.
    std::shared_ptr<AudioStreamHolder> stream;
};

// How often the dictation thread looks at the running flag, and how many looks make a slice.
struct SpeechTiming {
    std::chrono::milliseconds tick{100};
    unsigned ticks_per_slice = 30;
};

// The dictation threads of this state still running, so an orderly end can wait for them.
struct SpeechThreads {
    std::mutex mutex;
    std::condition_variable ended;
    unsigned running = 0;
};

// Idle: the flag false, finishing false, no stream. Every part is shared with the dictation
// thread, which keeps a copy of this object beyond a command's call.
struct SpeechState {
    SpeechState() = default;
    explicit SpeechState(SpeechTiming timing_) : timing(timing_) {}

    // True while a recording is wanted.
    std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<Guarded<SpeechSession>> session = std::make_shared<Guarded<SpeechSession>>();
    SpeechTiming timing;
    std::shared_ptr<SpeechThreads> threads = std::make_shared<SpeechThreads>();
};

// The handle of the running long-poll task; empty while the bridge is stopped.
struct TelegramBridgeState {
    Guarded<std::shared_ptr<TelegramPollTask>> task;
};

}  // namespace halvo
