// The supervisor of the AI sidecar: the one `halvo-sidecar` process the application runs at a
// time. It starts the process, waits for its readiness line, writes queued request lines to its
// standard input, hands each output line to the line handling (which gathers reply text, closes
// runs and passes the line to the pages as `sidecar_message`), reports its state as
// `sidecar_status`, restarts it once after an unexpected stop, and ends it on quit.
//
// The sidecar runs in a process group of its own, watched by a helper that ends the group when
// this process ends, so neither the sidecar nor what it starts (agents) outlives the application.
//
// The records here (the slot of the running process, the restart credit, the gathered reply
// texts) are process-wide, each behind its own lock, never held together. Any thread may call
// these functions.
//
// Everything that runs on after a call returns (the supervisor, the writer, a restart) is a task
// of the handle's pool holding the handle. So whoever lets go of the handle first calls
// shutdown_sidecar, then waits for the pool to be idle, and drops the pool only after the handle
// (see AppHandle): the handle then never ends on one of the pool's own workers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "state/app_handle.h"

namespace halvo {

inline constexpr std::string_view k_sidecar_executable = "halvo-sidecar";
// The error of a start that a shutdown overtook.
inline constexpr std::string_view k_sidecar_shut_down = "sidecar shut down";

// The longest line the sidecar may write. Its largest lines carry one streamed piece of a reply
// or one tool call (each under 8 MiB, as the sidecar limits them) written as JSON, where escaping
// can make a text up to six times longer.
inline constexpr size_t k_max_sidecar_line_bytes = size_t(64) << 20;
// The reply text kept for one run. The sidecar ends a web-API run's reply at 8 MiB; the text of a
// run that streams on (an agent that never stops) is cut here, so no run grows us without end.
inline constexpr size_t k_max_run_reply_bytes = size_t(8) << 20;

// How the sidecar is launched.
struct SidecarLauncher {
    // The executable; empty: "halvo-sidecar" beside the running executable.
    std::filesystem::path executable;
    // How long start-up waits for the readiness line, on the monotonic clock.
    std::chrono::milliseconds readiness_timeout{10000};
    // A longer line on either stream is a broken sidecar: it is ended as after a transport error
    // ("AI sidecar transport error: reading output of {program}: a line longer than the 64 MiB
    // limit"), its open runs fail with that text, and it restarts as after a crash.
    size_t max_line_bytes = k_max_sidecar_line_bytes;
};

// Replaces the launcher used by later starts (tests point it at a fake sidecar).
void set_sidecar_launcher(SidecarLauncher launcher);

// The start-up task: closes runs an earlier application process left "running" (once per
// process), gives the sidecar its one automatic restart, then spawns it. A failure ends in ERROR "start_failed", the standard-error
// line "sidecar error: {}" and `sidecar_status` "failed"; nothing retries. A start that a
// shutdown overtook ends without any of these.
void start_sidecar(const std::shared_ptr<AppHandle>& app);

// Starts a sidecar and waits for "SIDECAR_READY". Errors (outermost text): "sidecar binary not
// found", "spawning sidecar", "sidecar error: {}", "sidecar terminated before readiness",
// "sidecar channel closed", "timed out waiting for sidecar readiness", k_sidecar_shut_down (a
// shutdown came before it was recorded). A process that does not become ready, or is not
// recorded, is killed with its group and reaped.
Result<void> spawn_sidecar(const std::shared_ptr<AppHandle>& app);

// Queues one request line for the running sidecar and re-arms the automatic restart. Errors:
// "sidecar not started" (none recorded), "sidecar channel closed". A "query" request's `runId`
// is remembered: if the process dies with the run still open, the run is closed "failed".
Result<void> send_sidecar_request(std::string request);

// Kills the running sidecar's process group without waiting and without a status event; nothing
// restarts it. Also ends every start and restart under way: a process still waiting for its
// readiness is killed, and none begun before this call is recorded or reported after it.
void shutdown_sidecar();

// Uses up one automatic restart: true when one was left.
bool take_restart_credit();

// Drops the reply text gathered for a run (an aborted run gets no closing event).
void drop_sidecar_run_text(std::string_view run_id);

// The pid of the recorded process, if any (tests and diagnostics).
std::optional<pid_t> sidecar_pid();

}  // namespace halvo
