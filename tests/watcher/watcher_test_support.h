// Helpers for the watcher tests: a clock moved by hand, a recorder of file events and of UI
// events that tests wait on (with a generous time limit, never a fixed sleep), and an
// application state over a real index database and a real vault folder.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "state/app_handle.h"
#include "state/emitter.h"
#include "core/result.h"
#include "state/app_state.h"
#include "support/test_support.h"
#include "watcher/inotify_watcher.h"
#include "watcher/watch_clock.h"

struct sqlite3;

namespace halvo::testing {

inline constexpr std::chrono::seconds k_generous{30};

// Time moves only by advance(). A waiter wakes when the clock reaches its deadline.
class FakeWatchClock final : public WatchClock {
public:
    time_point now() const override;
    void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& signal, time_point deadline) override;

    void advance(std::chrono::milliseconds by);
    // Waits until some thread is waiting on this clock for exactly `deadline`. False on time-out.
    bool wait_for_waiter(time_point deadline);

private:
    struct Waiter {
        uint64_t id;
        std::mutex* mutex;
        std::condition_variable* signal;
        time_point deadline;
    };
    mutable std::mutex m_mutex;
    std::condition_variable m_waiters_changed;
    time_point m_now{};
    uint64_t m_next_id = 0;
    std::vector<Waiter> m_waiters;
};

// Collects values from other threads; tests wait for a condition over what was collected.
template <typename T>
class Collector {
public:
    void add(T value) {
        {
            std::lock_guard lock(m_mutex);
            m_items.push_back(std::move(value));
        }
        m_changed.notify_all();
    }
    std::vector<T> items() const {
        std::lock_guard lock(m_mutex);
        return m_items;
    }
    // Waits until `done(items)` holds; false after k_generous.
    bool wait_for(const std::function<bool(const std::vector<T>&)>& done) const {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, k_generous, [&] { return done(m_items); });
    }
    // Waits until more than `seen` items were collected, at most until `until`.
    void wait_beyond(size_t seen, std::chrono::steady_clock::time_point until) const {
        std::unique_lock lock(m_mutex);
        m_changed.wait_until(lock, until, [&] { return m_items.size() > seen; });
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<T> m_items;
};

// Records every event the application sends, as "name payload".
class RecordingEmitter final : public Emitter {
public:
    Result<void> emit(std::string_view event, std::string_view payload_json) override {
        if (on_emit) on_emit();
        events.add(std::string(event) + " " + std::string(payload_json));
        return {};
    }
    size_t count(std::string_view line) const;
    Collector<std::string> events;
    // Runs on the emitting thread before each event is recorded; set before any thread emits.
    std::function<void()> on_emit;
};

// Layouts a test vault can be in.
enum class TestLayout { Managed, PreserveExisting };

// A vault folder and an index database in a temporary folder, an AppState whose configuration
// points at both, and an application handle that records its events.
class WatchedApp {
public:
    explicit WatchedApp(TestLayout layout);

    const std::filesystem::path& vault() const { return m_vault; }
    std::filesystem::path note(std::string_view relative) const { return m_vault / relative; }
    HalvoConfig config() const;

    std::shared_ptr<AppState> state;
    std::shared_ptr<RecordingEmitter> emitter;
    std::shared_ptr<AppHandle> app;

    // The index as index_shape gives it (no ids, no time stamps).
    std::vector<std::string> shape() const;
    // index_shape of a database that a first synchronisation of the vault, as it is now, fills.
    std::vector<std::string> fresh_shape() const;
    // Each note's path and title ("path|title"), sorted: in the index, and in a database that a
    // first synchronisation of the vault, as it is now, fills.
    std::vector<std::string> titles() const;
    std::vector<std::string> fresh_titles() const;
    // Waits until `condition` holds, checking it again after each UI event (every run that
    // changes the index sends one); false after k_generous.
    bool wait_for(const std::function<bool()>& condition) const;
    // Waits until shape() equals fresh_shape().
    bool wait_until_in_step() const;
    // The `files` rows' paths, relative to the vault's parent folder.
    std::vector<std::string> indexed_files() const;

    TempDir temp;

private:
    std::vector<std::string> fresh_rows(const std::function<std::vector<std::string>(sqlite3&)>& rows) const;

    std::filesystem::path m_vault;
    TestLayout m_layout;
};

// An index connection of the application's kind to a fresh, migrated database file.
DbConnection open_test_connection(const std::filesystem::path& db_path);

}  // namespace halvo::testing
