// The runs in flight, by run id, and the one way a run writes its lines.
//
// A run's lines go through its RunHandle: once the run is aborted, nothing more of it reaches
// standard output (a late "done" would close the next run's reply in the page). The abort flag is
// set under the writer's lock, so no line of the run can be written after abort() returns.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "line_writer.h"

namespace halvo::sidecar {

class RunHandle {
public:
    RunHandle(LineWriter& writer, std::string run_id) : m_writer(writer), m_run_id(std::move(run_id)) {}

    const std::string& run_id() const { return m_run_id; }

    // Writes the event with "runId" set, unless the run was aborted. Answers false when dropped.
    bool emit(nlohmann::json event);

    bool aborted() const { return m_aborted.load(); }
    // Set once the run is aborted; streams and tools watch it to stop early.
    const std::atomic<bool>& cancel_flag() const { return m_aborted; }

    void abort();

    // Runs `hook` once the run is aborted (at once when it already is). One hook per run.
    void on_abort(std::function<void()> hook);

private:
    std::mutex m_hook_mutex;
    std::function<void()> m_abort_hook;
    LineWriter& m_writer;
    std::string m_run_id;
    std::atomic<bool> m_aborted{false};
};

class RunRegistry {
public:
    explicit RunRegistry(LineWriter& writer) : m_writer(writer) {}

    // A new handle for the run id, replacing one of the same id (whose run then writes no more).
    std::shared_ptr<RunHandle> start(const std::string& run_id);
    // Forgets the run once it has written its closing line.
    void finish(const std::shared_ptr<RunHandle>& run);
    // Aborts the run; answers false when no run has that id.
    bool abort(const std::string& run_id);
    void abort_all();

private:
    LineWriter& m_writer;
    std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<RunHandle>> m_runs;
};

}  // namespace halvo::sidecar
