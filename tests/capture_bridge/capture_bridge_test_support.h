// A vault with a real index behind an application handle whose events are recorded and whose
// main window is a counter, as the capture import and the bridge reach them.
#pragma once

#include <atomic>
#include <memory>

#include "commands/command_test_support.h"
#include "notes/notes_fixture.h"
#include "state/main_window.h"

namespace halvo::testing {

class CaptureFixture : public NotesFixture {
protected:
    CaptureFixture() {
        app->states().manage(m_state);
        auto window = std::make_shared<MainWindowHost>();
        window->show = [this]() -> Result<void> {
            ++windows_shown;
            (void)emitter->emit("window main show", "null");
            return {};
        };
        app->states().manage(window);
    }
    ~CaptureFixture() override {
        tasks->wait_idle();
        app.reset();
    }

    std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
    std::shared_ptr<TaskPool> tasks = std::make_shared<TaskPool>(4);
    std::shared_ptr<AppHandle> app = std::make_shared<AppHandle>(emitter, tasks);
    std::atomic<int> windows_shown{0};
};

}  // namespace halvo::testing
