/*
 * Tracks live runs by id and silences a run once it is aborted. The registry takes handles out of
 * its map under its own lock and aborts them after releasing it, so hooks never run with the map
 * locked.
 */
#include "run_registry.h"

namespace halvo::sidecar {

bool RunHandle::emit(nlohmann::json event) {
    event["runId"] = m_run_id;
    // The abort test goes along to the writer, because one made here could be outdated by the time
    // the line is written.
    return m_writer.write_if(event, [this] { return !m_aborted.load(); });
}

void RunHandle::abort() {
    m_writer.locked([this] { m_aborted.store(true); });
    std::function<void()> hook;
    {
        std::lock_guard lock(m_hook_mutex);
        // Swapping the hook out makes it run at most once, even when two threads abort, and lets
        // it run unlocked.
        hook.swap(m_abort_hook);
    }
    if (hook) hook();
}

void RunHandle::on_abort(std::function<void()> hook) {
    {
        std::lock_guard lock(m_hook_mutex);
        // abort() sets the flag before taking this mutex, so a hook is either stored in time for
        // it or run below, never lost.
        if (!m_aborted.load()) {
            m_abort_hook = std::move(hook);
            return;
        }
    }
    hook();
}

std::shared_ptr<RunHandle> RunRegistry::start(const std::string& run_id) {
    auto run = std::make_shared<RunHandle>(m_writer, run_id);
    std::shared_ptr<RunHandle> replaced;
    {
        std::lock_guard lock(m_mutex);
        auto& slot = m_runs[run_id];
        replaced = std::move(slot);
        slot = run;
    }
    if (replaced) replaced->abort();
    return run;
}

void RunRegistry::finish(const std::shared_ptr<RunHandle>& run) {
    std::lock_guard lock(m_mutex);
    auto it = m_runs.find(run->run_id());
    // A replaced run that finishes late must not remove its successor under the same id, hence the
    // pointer comparison.
    if (it != m_runs.end() && it->second == run) m_runs.erase(it);
}

bool RunRegistry::abort(const std::string& run_id) {
    std::shared_ptr<RunHandle> run;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_runs.find(run_id);
        if (it == m_runs.end()) return false;
        run = it->second;
        m_runs.erase(it);
    }
    run->abort();
    return true;
}

void RunRegistry::abort_all() {
    std::map<std::string, std::shared_ptr<RunHandle>> runs;
    {
        std::lock_guard lock(m_mutex);
        runs.swap(m_runs);
    }
    for (auto& [id, run] : runs) run->abort();
}

}  // namespace halvo::sidecar
