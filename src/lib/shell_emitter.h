// The emitter of the desktop program's application handle: events go to every window through the
// shell. Under test automation every event is also reported on standard error, so tests of the
// real program can wait for what the pages are told.
#pragma once

#include "lib/desktop_app.h"
#include "state/emitter.h"

namespace halvo {

class ShellEmitter final : public Emitter {
public:
    explicit ShellEmitter(DesktopApp& app);
    // Error: "no window to send the event to" before the shell exists.
    Result<void> emit(std::string_view event, std::string_view payload_json) override;

private:
    DesktopApp& m_app;
    bool m_report = false;
};

}  // namespace halvo
