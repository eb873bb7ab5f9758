// Terminal login tests: an application handle whose Terminal Login window is a stand-in that
// records opening and closing (and, when asked, reports the page loaded as it opens), the
// sidecar tests' emitter that can be waited on, and helpers to read a session's events and its
// process group.
#pragma once

#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sidecar/sidecar_test_support.h"
#include "state/app_handle.h"
#include "support/test_support.h"
#include "terminal_auth/terminal_auth_session.h"
#include "terminal_auth/terminal_auth_start.h"

namespace halvo::testing {

// The events of one session, by name.
inline std::vector<nlohmann::json> session_events(const std::vector<Event>& events, const std::string& name,
                                                  const std::string& session_id) {
    std::vector<nlohmann::json> out;
    for (const auto& event : events)
        if (event.name == name) {
            auto payload = nlohmann::json::parse(event.payload);
            if (payload.value("sessionId", "") == session_id) out.push_back(std::move(payload));
        }
    return out;
}

// Stands in for the Terminal Login window.
struct WindowStandIn {
    std::mutex mutex;
    bool open = false;
    bool page_reports_ready = true;  // the page calls terminal_auth_window_ready as it loads
    int opened = 0;                  // windows created
    int shown = 0;                   // an open window brought to the front
    int closed = 0;
    std::shared_ptr<TerminalAuthState> state;

    bool is_open() {
        std::lock_guard lock(mutex);
        return open;
    }
    int close_count() {
        std::lock_guard lock(mutex);
        return closed;
    }
    // The window is closed after the finished event is sent; waits up to 10 s for it.
    bool closes() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (is_open() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return !is_open();
    }
};

struct TerminalAuthApp {
    explicit TerminalAuthApp(std::chrono::milliseconds readiness_wait = std::chrono::seconds(20)) {
        state = std::make_shared<TerminalAuthState>(readiness_wait);
        window->state = state;
        app->states().manage(state);
        auto stand_in = window;
        app->hooks().terminal_auth_window_exists = [stand_in]() -> Result<bool> { return stand_in->is_open(); };
        app->hooks().open_terminal_auth_window = [stand_in]() -> Result<void> {
            std::lock_guard lock(stand_in->mutex);
            if (stand_in->open) {
                ++stand_in->shown;
                return {};
            }
            stand_in->open = true;
            ++stand_in->opened;
            if (stand_in->page_reports_ready) stand_in->state->set_window_ready();
            return {};
        };
        app->hooks().close_terminal_auth_window = [stand_in] {
            std::lock_guard lock(stand_in->mutex);
            if (!stand_in->open) return;
            stand_in->open = false;
            ++stand_in->closed;
        };
    }
    ~TerminalAuthApp() {
        // No login of a test outlives it.
        end_terminal_auth_process(*state);
    }

    // The finished event of the session (waits for it); null when none came.
    nlohmann::json finished(const std::string& session_id) {
        nlohmann::json found;
        emitter->wait_until([&](const std::vector<Event>& events) {
            auto matching = session_events(events, "terminal_auth_finished", session_id);
            if (matching.empty()) return false;
            found = matching.front();
            return true;
        });
        return found;
    }
    // Waits for the second started event (the process runs).
    bool running(const std::string& session_id) {
        return emitter->wait_until([&](const std::vector<Event>& events) {
            for (const auto& payload : session_events(events, "terminal_auth_started", session_id))
                if (payload["pending"] == false) return true;
            return false;
        });
    }
    // Everything the terminal printed for the session, once `bytes` bytes of text arrived.
    std::string output(const std::string& session_id, size_t bytes) {
        std::string text;
        emitter->wait_until([&](const std::vector<Event>& events) {
            text.clear();
            for (const auto& payload : session_events(events, "terminal_auth_output", session_id))
                text += payload["text"].get<std::string>();
            return text.size() >= bytes;
        });
        return text;
    }

    bool output_contains(const std::string& session_id, const std::string& needle) {
        return emitter->wait_until([&](const std::vector<Event>& events) {
            std::string text;
            for (const auto& payload : session_events(events, "terminal_auth_output", session_id))
                text += payload["text"].get<std::string>();
            return text.find(needle) != std::string::npos;
        });
    }

    std::shared_ptr<WaitingEmitter> emitter = std::make_shared<WaitingEmitter>();
    std::shared_ptr<TaskPool> tasks = std::make_shared<TaskPool>(2);
    std::shared_ptr<AppHandle> app = std::make_shared<AppHandle>(emitter, tasks);
    std::shared_ptr<WindowStandIn> window = std::make_shared<WindowStandIn>();
    std::shared_ptr<TerminalAuthState> state;
};

inline TerminalAuthLaunch shell_launch(const std::string& script) {
    TerminalAuthLaunch launch;
    launch.provider = "test-agent";
    launch.command = "/bin/sh";
    launch.args = {"-c", script};
    launch.cwd = "/";
    launch.origin = "settings-auth";
    launch.target = ConfiguredAuthTarget{"acp"};
    return launch;
}

// Processes of the group that have not ended (zombies waiting for their parent do not count).
inline std::vector<pid_t> live_group_members(pid_t group) {
    std::vector<pid_t> out;
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    while (dirent* entry = ::readdir(proc)) {
        pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        std::ifstream file("/proc/" + std::string(entry->d_name) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0, pgrp = 0;
        rest >> state >> parent >> pgrp;
        if (pgrp == group && state != 'Z' && state != 'X') out.push_back(pid);
    }
    ::closedir(proc);
    return out;
}

}  // namespace halvo::testing
