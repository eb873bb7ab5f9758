// Desktop updates as the UI sees them: one update state, published as "desktop_updater_state"
// after every change. A run checks the manifest and, when a newer version exists, downloads and
// verifies it at once; the package is then kept (in an unnamed temporary file) as a ready update
// until the user restarts into it (restart_to_update), which stages it beside the installed files, stops the
// sidecar, puts the files in place and starts the program again from its installed path.
//
// Lock order: run lock, then record lock, then AppState's configuration lock (inside a
// publication). The install lock is never held together with another lock of this state.
//
// Threads: any thread. Runs wait on the network and belong on the task pool; is_update_ready is
// quick and may be called on the main thread.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "state/guarded.h"
#include "updater/update_client.h"

namespace halvo {

class AppHandle;

enum class DesktopUpdatePhase { Idle, Checking, Downloading, UpToDate, Available, Ready, Error };

// "idle", "checking", "downloading", "up_to_date", "available", "ready", "error".
const char* desktop_update_phase_text(DesktopUpdatePhase phase);

struct DownloadedUpdate {
    AvailableUpdate update;
    std::shared_ptr<const UpdatePackage> package;  // the verified package, never null
};

struct UpdaterRecord {
    std::optional<AvailableUpdate> available;
    std::optional<DownloadedUpdate> downloaded;
    std::optional<std::string> error;
    DesktopUpdatePhase phase = DesktopUpdatePhase::Idle;
};

// What the UI receives (keys in this order, all present).
struct DesktopUpdateStatus {
    bool configured = false;
    std::string status;
    std::string currentVersion;
    std::optional<std::string> latestVersion;
    std::optional<std::string> notes;
    std::optional<std::string> pubDate;
    std::optional<std::string> error;
    bool operator==(const DesktopUpdateStatus&) const = default;
};

nlohmann::ordered_json to_json(const DesktopUpdateStatus& status);

struct BackgroundLoopControl;

// The managed state object. `installed_executable` is the program's installed path, noted when
// the state is made at start-up (the program is "bin/halvo" under the prefix that updates replace).
struct DesktopUpdaterState {
    explicit DesktopUpdaterState(std::filesystem::path installed_executable = running_executable());
    DesktopUpdaterState(const DesktopUpdaterState&) = delete;
    DesktopUpdaterState& operator=(const DesktopUpdaterState&) = delete;
    // Ends the background loop's wait and its thread.
    ~DesktopUpdaterState();

    Guarded<bool> installing{false};
    Guarded<UpdaterRecord> record;
    std::mutex run_lock;  // held for a whole run, so runs never overlap
    const std::filesystem::path installed_executable;

    // The loop of check_for_update_in_background; started at most once.
    std::shared_ptr<BackgroundLoopControl> background;
    std::thread background_thread;

    // /proc/self/exe as it reads now (empty when unreadable).
    static std::filesystem::path running_executable();
};

inline constexpr const char* k_updater_not_configured = "Updater is not configured for this build.";
inline constexpr const char* k_no_update_ready = "No downloaded update is ready to install.";
inline constexpr const char* k_install_state_unavailable = "updater install state unavailable";

// The application's version, as the UI is told it.
std::string current_app_version();

// The status for `record` (unconfigured: status "unconfigured", the update keys null and the
// not-configured text as the error).
DesktopUpdateStatus desktop_update_snapshot(const UpdaterRecord& record);

// Sends "desktop_updater_state" to all windows (a failure is ignored); then, while the tray
// preference is on, posts the tray's rebuild to the main thread (never waits for it).
void publish_desktop_update_state(AppHandle& app, const DesktopUpdateStatus& status);

// One update run. A background run publishes nothing when unconfigured and, when it fails, puts
// the phase back to what it was before the run with the text in `error`; a foreground failure
// leaves the phase "error". Answers the status, or fails with the failure text (a download or
// signature failure is not a failure of the run: the status is "available" with the text).
Result<DesktopUpdateStatus> run_desktop_update_check(AppHandle& app, DesktopUpdaterState& state, bool background);

// No installation under way and a downloaded update present.
bool is_update_ready(AppHandle& app);

// Installs the ready update and asks the shell to restart from the installed path. A second call
// while one is under way answers success and does nothing. Errors: "updater install state
// unavailable", "No downloaded update is ready to install.", the staging error (nothing changed,
// the sidecar still runs), the error of putting the files in place (the sidecar stays stopped).
Result<void> restart_to_update(AppHandle& app);

// Starts the background loop: a run at once, then one every 86400 s, until the state goes away at
// the end of the application. The wait holds no task-pool thread. Ends at once, after its log
// line, when the updater is not configured.
void check_for_update_in_background(const std::shared_ptr<AppHandle>& app);

}  // namespace halvo
