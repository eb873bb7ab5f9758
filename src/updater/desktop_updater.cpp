/*
 * Checks for, downloads and installs updates of the program, and reports each phase as an
 * application event. A check moves the shared record from checking to up to date, or through
 * available and downloading to ready; run_lock lets one run work at a time, and phase changes are
 * published while the record lock is held. restart_to_update installs the downloaded package, with
 * the installing flag keeping a second request out. A background thread starts a check at once and
 * then one per interval, until the state's destructor stops it or the application is gone.
 */
#include "updater/desktop_updater.h"

#include <unistd.h>

#include <chrono>

#include "context/app_context.h"
#include "core/json_reader.h"
#include "dev_log/dev_log.h"
#include "state/app_handle.h"
#include "updater/update_install.h"
#include "updater/updater_config.h"

namespace halvo {

// Shared by the state and the loop thread, so the mutex and condition stay valid for a detached
// loop after the state is destroyed.
struct BackgroundLoopControl {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
};

namespace {

// 86400 seconds are 24 hours.
constexpr std::chrono::seconds k_background_interval{86400};

// Publishes the record as it is now; called with the record lock held.
DesktopUpdateStatus publish_record(AppHandle& app, const UpdaterRecord& record) {
    DesktopUpdateStatus status = desktop_update_snapshot(record);
    publish_desktop_update_state(app, status);
    return status;
}

Result<void> install_and_restart(AppHandle& app, DesktopUpdaterState& state) {
    auto downloaded = state.record.with([](UpdaterRecord& record) { return record.downloaded; });
    if (!downloaded.ok() || !downloaded.value()) return Error(k_no_update_ready);
    if (state.installed_executable.empty()) return Error("the installed program could not be found");
    // Two levels up: /opt/app/bin/name gives /opt/app.
    std::filesystem::path prefix = state.installed_executable.parent_path().parent_path();
    // Everything is written beside the old files before anything is stopped or replaced.
    StagedUpdate staged = TRY(StagedUpdate::stage(downloaded.value()->package->bytes(), prefix));
    // Comes after staging, so a package that cannot be staged leaves the sidecar running, and
    // before commit, which replaces the files.
    if (app.hooks().shutdown_sidecar) app.hooks().shutdown_sidecar();
    TRY(staged.commit());
    dev_log_write(LogLevel::Info, "updater", "installed",
                  {log_field_str("version", downloaded.value()->update.version), dev_log_path_field("prefix", prefix)});
    // The files are in place by now, so a failed restart is not reported as a failed installation.
    if (app.hooks().restart_application) (void)app.hooks().restart_application(state.installed_executable);
    return {};
}

}  // namespace

const char* desktop_update_phase_text(DesktopUpdatePhase phase) {
    switch (phase) {
        case DesktopUpdatePhase::Idle: return "idle";
        case DesktopUpdatePhase::Checking: return "checking";
        case DesktopUpdatePhase::Downloading: return "downloading";
        case DesktopUpdatePhase::UpToDate: return "up_to_date";
        case DesktopUpdatePhase::Available: return "available";
        case DesktopUpdatePhase::Ready: return "ready";
        case DesktopUpdatePhase::Error: return "error";
    }
    return "idle";
}

nlohmann::ordered_json to_json(const DesktopUpdateStatus& status) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["configured"] = status.configured;
    out["status"] = status.status;
    out["currentVersion"] = status.currentVersion;
    out["latestVersion"] = value_or_null(status.latestVersion);
    out["notes"] = value_or_null(status.notes);
    out["pubDate"] = value_or_null(status.pubDate);
    out["error"] = value_or_null(status.error);
    return out;
}

DesktopUpdaterState::DesktopUpdaterState(std::filesystem::path installed_executable)
    : installed_executable(std::move(installed_executable)) {}

DesktopUpdaterState::~DesktopUpdaterState() {
    // stop is set under the mutex, so the loop cannot miss it between testing it and going to
    // sleep. The lock ends with this block; holding it through join would block the loop, which
    // needs it to wake.
    if (background) {
        std::lock_guard lock(background->mutex);
        background->stop = true;
        background->wake.notify_all();
    }
    if (!background_thread.joinable()) return;
    // The loop itself may drop the last reference to the application; it then ends on its own.
    if (background_thread.get_id() == std::this_thread::get_id()) background_thread.detach();
    else background_thread.join();
}

std::filesystem::path DesktopUpdaterState::running_executable() {
    char buffer[4096];
    // readlink adds no terminating zero, so the returned length marks the end. A failure gives an
    // empty path, which install_and_restart refuses.
    ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) return {};
    return std::filesystem::path(std::string(buffer, static_cast<size_t>(length)));
}

std::string current_app_version() { return build_app_context().package.version; }

DesktopUpdateStatus desktop_update_snapshot(const UpdaterRecord& record) {
    DesktopUpdateStatus status;
    status.currentVersion = current_app_version();
    if (!desktop_updater_config()) {
        status.status = "unconfigured";
        status.error = k_updater_not_configured;
        return status;
    }
    status.configured = true;
    status.status = desktop_update_phase_text(record.phase);
    // The downloaded update comes first, since that is the one an installation would use; with
    // neither, version, notes and date are not filled in.
    const AvailableUpdate* described = record.downloaded ? &record.downloaded->update
                                       : record.available ? &*record.available
                                                          : nullptr;
    if (described) {
        status.latestVersion = described->version;
        status.notes = described->notes;
        if (described->pub_date.is_string()) status.pubDate = described->pub_date.get<std::string>();
    }
    status.error = record.error;
    return status;
}

void publish_desktop_update_state(AppHandle& app, const DesktopUpdateStatus& status) {
    (void)emit_app_event(app, "desktop_updater_state", to_json(status));
    auto state = app.states().get<AppState>();
    if (!state || !app.hooks().apply_tray_setting) return;
    // When reached through publish_record, this takes the config lock inside the record lock; code
    // that takes both must keep that order.
    auto run_in_tray = state->config.with([](const HalvoConfig& config) { return config.ui.runInTray; });
    if (run_in_tray.ok() && run_in_tray.value()) (void)app.hooks().apply_tray_setting(true);
}

Result<DesktopUpdateStatus> run_desktop_update_check(AppHandle& app, DesktopUpdaterState& state, bool background) {
    if (!desktop_updater_config()) {
        return state.record.with([&](UpdaterRecord& record) {
            record = UpdaterRecord{};
            DesktopUpdateStatus status = desktop_update_snapshot(record);
            if (!background) publish_desktop_update_state(app, status);
            return status;
        });
    }
    // A second caller waits here for the running check; if that one downloaded an update, the test
    // below returns it without asking the server again.
    std::lock_guard run(state.run_lock);
    auto ready = TRY(state.record.with([](UpdaterRecord& record) -> std::optional<DesktopUpdateStatus> {
        if (record.downloaded) return desktop_update_snapshot(record);
        return std::nullopt;
    }));
    if (ready) return *ready;

    DesktopUpdatePhase before = DesktopUpdatePhase::Idle;
    TRY(state.record.with([&](UpdaterRecord& record) {
        // Kept for a background failure: a record that was up_to_date returns to up_to_date, with
        // the error text beside it.
        before = record.phase;
        record.phase = DesktopUpdatePhase::Checking;
        record.error.reset();
        publish_record(app, record);
    }));
    // A failed run never stays "checking": a background run goes back to where it was, a
    // foreground one shows the error.
    auto fail = [&](std::string text) -> Error {
        (void)state.record.with([&](UpdaterRecord& record) {
            record.error = text;
            record.phase = background ? before : DesktopUpdatePhase::Error;
            publish_record(app, record);
        });
        return Error(std::move(text));
    };

    auto config = desktop_updater_config();
    if (!config) return fail(k_updater_not_configured);
    auto endpoint = UpdateClient::parse_endpoint(config->endpoint);
    if (!endpoint.ok()) return fail(endpoint.error().message());
    auto client = UpdateClient::create(endpoint.value(), config->public_key);
    if (!client.ok()) return fail(client.error().message());

    auto found = client->check(current_app_version());
    if (!found.ok()) return fail(found.error().message());
    // An empty result means there is no update to offer, so one noted by an earlier run is dropped
    // as well.
    if (!found.value()) {
        return state.record.with([&](UpdaterRecord& record) {
            record.available.reset();
            record.downloaded.reset();
            record.phase = DesktopUpdatePhase::UpToDate;
            record.error.reset();
            return publish_record(app, record);
        });
    }
    AvailableUpdate update = std::move(*found.value());
    TRY(state.record.with([&](UpdaterRecord& record) {
        record.available = update;
        record.downloaded.reset();
        record.phase = DesktopUpdatePhase::Available;
        record.error.reset();
        publish_record(app, record);
    }));
    TRY(state.record.with([&](UpdaterRecord& record) {
        record.phase = DesktopUpdatePhase::Downloading;
        record.error.reset();
        publish_record(app, record);
    }));

    // Runs without the record lock, so snapshots stay possible during a long download; run_lock is
    // still held.
    auto package = client->download(update);
    return state.record.with([&](UpdaterRecord& record) {
        record.available = update;
        if (package.ok()) {
            record.downloaded = DownloadedUpdate{update, package.release_value()};
            record.phase = DesktopUpdatePhase::Ready;
            record.error.reset();
        } else {
            // A failed download still returns a status, not an Error: the phase goes back to
            // available with the error text, and as no package is stored the next check tries
            // again.
            record.downloaded.reset();
            record.phase = DesktopUpdatePhase::Available;
            record.error = package.error().message();
        }
        return publish_record(app, record);
    });
}

bool is_update_ready(AppHandle& app) {
    auto state = app.states().get<DesktopUpdaterState>();
    if (!state) return false;
    // While an installation runs the package is still stored, but it no longer counts as ready.
    auto installing = state->installing.with([](bool& value) { return value; });
    if (installing.ok() && installing.value()) return false;
    auto ready = state->record.with([](UpdaterRecord& record) { return record.downloaded.has_value(); });
    return ready.ok() && ready.value();
}

Result<void> restart_to_update(AppHandle& app) {
    auto state = app.states().get<DesktopUpdaterState>();
    if (!state) return Error(k_install_state_unavailable);
    // Test and set under one lock, so of two requests at once one installs. The other returns
    // success without doing anything.
    auto begun = state->installing.with([](bool& installing) {
        if (installing) return false;
        installing = true;
        return true;
    });
    if (!begun.ok()) return Error(k_install_state_unavailable);
    if (!begun.value()) return {};
    auto installed = install_and_restart(app, *state);
    // Only a failure lowers the flag, which allows another attempt. After success it stays up, so
    // is_update_ready keeps answering false in this process.
    if (!installed.ok()) {
        (void)state->installing.with([](bool& installing) { installing = false; });
        return installed.error();
    }
    return {};
}

void check_for_update_in_background(const std::shared_ptr<AppHandle>& app) {
    dev_log_write(LogLevel::Info, "updater", "background_loop_start");
    if (!desktop_updater_config()) return;
    auto state = app->states().get<DesktopUpdaterState>();
    if (!state || state->background) return;
    auto control = std::make_shared<BackgroundLoopControl>();
    state->background = control;
    // The loop holds no strong reference while it waits; otherwise it would keep the application
    // alive, and the destructor that stops the loop would not run.
    std::weak_ptr<AppHandle> weak = app;
    state->background_thread = std::thread([weak, control] {
        while (true) {
            if (auto app = weak.lock()) {
                // The check runs as a task that holds the application for its duration, so this
                // thread does little but wait and can react to stop promptly.
                app->tasks().spawn([app] {
                    if (auto state = app->states().get<DesktopUpdaterState>()) (void)run_desktop_update_check(*app, *state, true);
                });
            } else {
                return;
            }
            std::unique_lock lock(control->mutex);
            // wait_for returns the predicate's value: true means stop, false that the interval has
            // passed and the next check is due.
            if (control->wake.wait_for(lock, k_background_interval, [&] { return control->stop; })) return;
        }
    });
}

}  // namespace halvo
