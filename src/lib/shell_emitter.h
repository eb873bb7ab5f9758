// The emitter of the desktop program's application handle: events go to every window through the
// shell. Under test automation every event is also reported on standard error, so tests of the
// real program can wait for what the pages are told.
//
// Threads: any. The handle and its tasks may outlive the application object (the end of a run
// keeps a handle whose tasks still run), so the emitter reaches it only through its presence.
#pragma once

#include <memory>

#include "lib/desktop_app.h"
#include "state/emitter.h"

namespace halvo {

class ShellEmitter final : public Emitter {
public:
    explicit ShellEmitter(std::shared_ptr<AppPresence> presence);
    // Hands the event to the shell, which delivers it on the main thread. Error: "no window to
    // send the event to" before the shell exists. Once the application has gone the event is
    // dropped and the emit succeeds, as with no UI at all.
    Result<void> emit(std::string_view event, std::string_view payload_json) override;

private:
    std::shared_ptr<AppPresence> m_presence;
    bool m_report = false;
};

}  // namespace halvo
