// Helpers for tests that run the fake sidecar as a real child: its path, its environment, an
// emitter that can be waited on, and a look at the process table.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/unique_fd.h"
#include "state/emitter.h"

namespace halvo::testing {

// $HALVO_BINARY_DIR/bin/fake_sidecar.
std::filesystem::path fake_sidecar_path();

// Clears every FAKE_* variable, then sets the given ones (inherited by children started later).
void set_fake_environment(const std::vector<std::pair<std::string, std::string>>& variables);

// True while /proc shows the process and it is not a zombie.
bool process_alive(pid_t pid);
// Waits (bounded, 10 s) until the process is gone; answers whether it went.
bool wait_gone(pid_t pid);
// The pid written to a file by the fake, or -1.
pid_t read_pid_file(const std::filesystem::path& path);

// Where a fake started with FAKE_READY_GATE stops before its readiness line: a Unix socket the
// test listens on. The fake's arrival and its going on are then steps the test takes in its own
// order, with no timing involved.
class ReadinessGate {
public:
    // Listens at `path` (a fresh name of under 108 bytes). When it cannot, no fake ever arrives.
    explicit ReadinessGate(std::filesystem::path path);
    ReadinessGate(const ReadinessGate&) = delete;
    ReadinessGate& operator=(const ReadinessGate&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    // Waits (bounded, 20 s) until a fake has reached the gate; answers whether one did.
    bool wait_arrival();
    // Lets the fake that arrived go on to its readiness line; nothing when it has gone meanwhile.
    void open();

private:
    std::filesystem::path m_path;
    UniqueFd m_listener;
    UniqueFd m_arrived;
};

struct Event {
    std::string name;
    std::string payload;
};

class WaitingEmitter final : public Emitter {
public:
    Result<void> emit(std::string_view event, std::string_view payload_json) override;
    std::vector<Event> events() const;
    std::vector<Event> named(std::string_view name) const;
    // Waits (bounded, 20 s) until `ready` holds for the events; answers whether it did.
    bool wait_until(const std::function<bool(const std::vector<Event>&)>& ready) const;
    // Waits until at least `count` events of that name arrived.
    bool wait_for(std::string_view name, size_t count) const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Event> m_events;
};

}  // namespace halvo::testing
