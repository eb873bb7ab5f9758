// The managed state objects registered after AppState, in their idle state at registration
// (TerminalAuthState belongs to the terminal login and DesktopUpdaterState to the updater; each is
// defined there). Each
// slot holds a handle whose type belongs to the subsystem that fills it (declared, not defined,
// here), so this header does not depend on those subsystems.
//
// Threads: any thread, through the slots' locks.
#pragma once

#include <atomic>
#include <memory>

#include "state/guarded.h"

namespace halvo {

struct SpeechSession;            // the live-dictation session (speech)
struct TelegramPollTask;         // the running long-poll task (telegram)

struct SpeechSessionSlot {
    bool stop_requested = false;
    std::shared_ptr<SpeechSession> session;
};

// Both parts are shared with the dictation thread, which keeps them beyond a command's call.
struct SpeechState {
    std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<Guarded<SpeechSessionSlot>> slot = std::make_shared<Guarded<SpeechSessionSlot>>();
};

// The handle of the running long-poll task; empty while the bridge is stopped.
struct TelegramBridgeState {
    Guarded<std::shared_ptr<TelegramPollTask>> task;
};

}  // namespace halvo
