#include "watcher/watcher_service.h"

#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

#include "dev_log/dev_log.h"
#include "index/sqlite_connection.h"
#include "index/sqlite_statement.h"
#include "watcher/watcher_run.h"

namespace halvo {

namespace {

bool index_holds_notes(AppState& state) {
    auto any = state.with_db([](sqlite3& db) -> Result<bool> {
        auto statement = TRY(prepare_statement(db, "SELECT 1 FROM files LIMIT 1"));
        return statement.step();
    });
    return any.ok() && any.value();
}

}  // namespace

WatcherService::WatcherService(std::shared_ptr<AppHandle> app, WatchClock& clock, std::chrono::milliseconds window)
    : m_app(std::move(app)), m_clock(clock), m_window(window) {}

WatcherService::~WatcherService() { stop(); }

Result<void> WatcherService::watch(const std::filesystem::path& notes_dir, FirstRun first_run) {
    std::lock_guard lock(m_mutex);
    if (m_running && m_running->notes_dir == notes_dir) return {};
    stop_locked();

    std::shared_ptr<AppState> state = m_app->states().get<AppState>();
    if (!state) return Error("application state not registered");
    Running running{notes_dir, nullptr, nullptr};
    // What changed before the watch existed reached no event: the first run looks at the whole
    // vault. Runs come one at a time on the watcher's thread, which alone touches the flag.
    auto run = [state, app = m_app, notes_dir, backfill = m_backfill.get(),
                first = true](const PendingChanges& changes) mutable {
        // The run thread must survive whatever one run meets; the next event runs again.
        try {
            PendingChanges effective = changes;
            effective.rescan = effective.rescan || std::exchange(first, false);
            (void)run_watcher_sync(state, app->emitter(), notes_dir, effective, backfill);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "watcher run error: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "watcher run error\n");
        }
    };
    try {
        running.runs = std::make_unique<VaultWatcher>(std::move(run), m_clock, m_window);
    } catch (const std::system_error& error) {
        return Error(error.what()).context("starting the watcher thread");
    }
    VaultWatcher* runs = running.runs.get();
    running.events = TRY(InotifyWatcher::start(
        notes_dir, [runs](const Result<VaultFsEvent>& event) { runs->on_vault_fs_event(event); }));
    // The index, shared by every vault, may still hold another folder's notes, or none of a vault
    // configured by hand: the first run happens now, not at the first event, recorded once the
    // watch exists so that nothing changed during it goes unseen. An empty index the set-up
    // wizard moved here is synchronised and counted by the wizard itself: that run waits for an event.
    if (first_run == FirstRun::AtOnce || index_holds_notes(*state))
        runs->on_vault_fs_event(VaultFsEvent{FsEventKind::Rescan, {}, false});
    m_running = std::move(running);
    return {};
}

void WatcherService::stop() {
    std::lock_guard lock(m_mutex);
    stop_locked();
    // The runs that asked for passes are gone; a later watch() gets a fresh back-fill.
    m_backfill->stop();
    m_backfill = std::make_unique<EmbeddingBackfill>();
}

void WatcherService::stop_locked() {
    if (!m_running) return;
    m_running->events->stop();
    m_running->runs->stop();
    m_running.reset();
}

std::optional<std::filesystem::path> WatcherService::watched_folder() const {
    std::lock_guard lock(m_mutex);
    if (!m_running) return std::nullopt;
    return m_running->notes_dir;
}

void start_vault_watcher(WatcherService& service, const std::filesystem::path& notes_dir, FirstRun first_run) {
    if (auto started = service.watch(notes_dir, first_run); !started.ok()) {
        std::fprintf(stderr, "watcher watch error: %s\n", started.error().to_string().c_str());
        std::fflush(stderr);
    }
}

std::shared_ptr<WatcherService> install_vault_watcher(const std::shared_ptr<AppHandle>& app) {
    auto service = std::make_shared<WatcherService>(app);
    app->hooks().notes_dir_changed = [weak = std::weak_ptr<WatcherService>(service)](const std::filesystem::path& notes_dir) {
        auto service = weak.lock();
        if (!service) return;
        dev_log_write(LogLevel::Info, "watcher", "start", {dev_log_path_field("notes_dir", notes_dir)});
        start_vault_watcher(*service, notes_dir);
    };
    return service;
}

}  // namespace halvo
