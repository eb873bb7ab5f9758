/*
 * Keeps at most one sidecar process recorded in a process-wide slot and moves data both ways
 * through it. A start spawns the process, lists it as starting, waits for its readiness line, then
 * records it with a fresh request queue. Two pool tasks take over from there: the writer drains
 * the queue into standard input, and the supervisor turns output lines into gathered text, closed
 * runs and page events. A generation number tells a start, restart or exit whether a shutdown
 * overtook it. When a process ends, the slot is emptied before its open runs are failed and a
 * restart is considered.
 */
#include "sidecar/sidecar_supervisor.h"

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core/executable_file.h"
#include "core/json_reader.h"
#include "core/process.h"
#include "core/text_trim.h"
#include "core/utf8.h"
#include "dev_log/dev_log.h"
#include "runs/ai_run_metrics.h"
#include "runs/ai_run_records.h"
#include "runs/run_completion.h"
#include "runs/run_text.h"
#include "sidecar/process_group_guard.h"
#include "sidecar/sidecar_protocol.h"
#include "state/app_state.h"

namespace halvo {

namespace {

namespace fs = std::filesystem;
using AppPtr = std::shared_ptr<AppHandle>;

constexpr std::string_view k_target = "sidecar";
constexpr std::string_view k_dev_prefix = "[halvo-dev]";

void print_stderr(const std::string& line) {
    // Text and newline go out in one fwrite: stdio locks the stream per call, so lines written by
    // several threads do not mix.
    std::string out = line + "\n";
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

// An unbounded queue of request lines; closed when the slot lets go of its process.
class RequestQueue {
public:
    // False once the queue is closed; the line is then dropped, and the caller reports it.
    bool push(std::string line) {
        std::lock_guard lock(m_mutex);
        if (m_closed) return false;
        m_lines.push_back(std::move(line));
        m_ready.notify_one();
        return true;
    }
    // The next line, or none once the queue is closed and empty.
    std::optional<std::string> pop() {
        std::unique_lock lock(m_mutex);
        // Waking needs a line or a close. Lines queued before the close are still handed out, so
        // an empty queue after the wait can only mean it is closed.
        m_ready.wait(lock, [&] { return m_closed || !m_lines.empty(); });
        if (m_lines.empty()) return std::nullopt;
        std::string line = std::move(m_lines.front());
        m_lines.pop_front();
        return line;
    }
    void close() {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_ready.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<std::string> m_lines;
    bool m_closed = false;
};

// One started sidecar, shared by the slot, its supervisor and its writer.
struct SidecarProcess {
    SidecarProcess(Process started, pid_t id, uint64_t started_in)
        : child(std::move(started)), pid(id), generation(started_in) {}

    Process child;
    pid_t pid;
    // Compared with the slot's current generation to find out whether a shutdown came after this
    // start began; it stays the same for the life of the process.
    uint64_t generation;  // the slot's generation when its start began
    ProcessGroupGuard guard;
    std::mutex runs_mutex;
    // Filled under the slot's mutex when a request is sent, emptied by the supervisor's side,
    // hence a mutex of its own. Being a set, it keeps a run id sent twice only once.
    std::set<std::string> open_runs;  // "query" runs sent to this process and not closed yet

    // Signals the whole group, so what the sidecar started dies with it. The result is ignored
    // because the group may already be gone.
    void kill_group() { (void)child.kill_group(SIGKILL); }
    void remember_run(std::string run_id) {
        std::lock_guard lock(runs_mutex);
        open_runs.insert(std::move(run_id));
    }
    void forget_run(const std::string& run_id) {
        std::lock_guard lock(runs_mutex);
        open_runs.erase(run_id);
    }
    // Hands the runs over and empties the set in one locked step, so a run is failed once even if
    // this is called again.
    std::vector<std::string> take_open_runs() {
        std::lock_guard lock(runs_mutex);
        std::vector<std::string> out(open_runs.begin(), open_runs.end());
        open_runs.clear();
        return out;
    }
};

// The three belong to one process and are set and dropped together. `pid` is what the writer and
// clear_sidecar_slot compare to see whether the slot still holds their process.
struct SlotContent {
    std::shared_ptr<RequestQueue> queue;
    std::shared_ptr<SidecarProcess> process;
    pid_t pid;
};

// Closes the queue and the child's standard input; never kills the process.
void release(std::optional<SlotContent>& content) {
    if (!content) return;
    // Closing the queue wakes a writer waiting in pop, which otherwise would never return and
    // would keep its pool task busy.
    content->queue->close();
    content->process->child.close_stdin();
    content.reset();
}

struct SidecarSlot {
    std::mutex mutex;
    std::optional<SlotContent> content;
    // Started and still waiting for readiness: a shutdown ends them so no wait outlasts it.
    std::vector<std::shared_ptr<SidecarProcess>> starting;
    // Bumped by every shutdown. A start, restart or exit belonging to an earlier generation was
    // overtaken by a shutdown: it records nothing in the slot and reports nothing.
    uint64_t generation = 0;
};

// Takes no lock itself: it returns the one slot, and the caller must lock `slot.mutex` before
// touching its fields.
SidecarSlot& lock_sidecar_slot() {
    static SidecarSlot slot;
    return slot;
}

// Allows one automatic restart between successful sends. Example: credit 1, the process crashes,
// credit 0 and a restart; if it crashes again with no request sent, there is no restart. A request
// queued in between sets the credit back to 1.
struct RestartCredit {
    std::mutex mutex;
    uint8_t credit = 1;
};

RestartCredit& lock_restart_credit() {
    static RestartCredit credit;
    return credit;
}

// Reply text gathered per run. Streamed pieces ("text", "assistant") make the reply; "result"
// pieces repeat the streamed answer and count only for a run that streamed nothing.
struct GatheredText {
    std::string streamed;
    std::string result;
};

struct RunTextMap {
    std::mutex mutex;
    // `std::less<>` lets take_run_text look a run up by string_view without building a string.
    std::map<std::string, GatheredText, std::less<>> runs;
};

RunTextMap& lock_run_text_map() {
    static RunTextMap map;
    return map;
}

// Text past k_max_run_reply_bytes is dropped, cut where no UTF-8 sequence is split.
void append_run_text(const std::string& run_id, const AgentTextPiece& piece) {
    auto& map = lock_run_text_map();
    std::lock_guard lock(map.mutex);
    auto& gathered = map.runs[run_id];
    std::string& text = piece.kind == AgentTextPiece::Kind::Streamed ? gathered.streamed : gathered.result;
    // Each of the two texts has the limit to itself. Example: with 8388606 of 8388608 bytes used,
    // 2 are left, so a piece that is a single three-byte character adds nothing rather than a
    // broken sequence.
    if (text.size() >= k_max_run_reply_bytes) return;
    text += utf8_prefix(piece.text, k_max_run_reply_bytes - text.size());
}

// Removes the run's entry and returns its reply, so a second call for the same run gives none.
// Example: streamed "Hi" and result "Hi" give one "Hi"; with nothing streamed the result text is
// returned.
std::optional<std::string> take_run_text(std::string_view run_id) {
    auto& map = lock_run_text_map();
    std::lock_guard lock(map.mutex);
    auto found = map.runs.find(run_id);
    if (found == map.runs.end()) return std::nullopt;
    GatheredText gathered = std::move(found->second);
    map.runs.erase(found);
    return gathered.streamed.empty() ? std::move(gathered.result) : std::move(gathered.streamed);
}

std::mutex g_launcher_mutex;
SidecarLauncher g_launcher;

// Returns a copy, so a launcher set later does not change a start already under way.
SidecarLauncher current_launcher() {
    std::lock_guard lock(g_launcher_mutex);
    return g_launcher;
}

uint64_t current_generation() {
    auto& slot = lock_sidecar_slot();
    std::lock_guard lock(slot.mutex);
    return slot.generation;
}

// Example: a start that read generation 0 gets true here once a shutdown has raised the slot to 1.
// The answer can be out of date as soon as the lock is released, so list_starting and record_ready
// compare again under the lock they write with.
bool shut_down_since(uint64_t generation) { return current_generation() != generation; }

// Lists the process as starting; false, listing nothing, when a shutdown came since its start began.
bool list_starting(const std::shared_ptr<SidecarProcess>& process) {
    auto& slot = lock_sidecar_slot();
    std::lock_guard lock(slot.mutex);
    // Compared under the same lock that shutdown_sidecar holds while it bumps the generation and
    // takes the list. So a process is either listed in time to be killed there or refused here,
    // and then the caller must kill it.
    if (slot.generation != process->generation) return false;
    slot.starting.push_back(process);
    return true;
}

void unlist_starting(const std::shared_ptr<SidecarProcess>& process) {
    auto& slot = lock_sidecar_slot();
    std::lock_guard lock(slot.mutex);
    std::erase(slot.starting, process);
}

// Moves a ready process from the starting list into the slot; false when a shutdown came since
// its start began (then it is only unlisted).
bool record_ready(const std::shared_ptr<SidecarProcess>& process, const std::shared_ptr<RequestQueue>& queue) {
    auto& slot = lock_sidecar_slot();
    std::lock_guard lock(slot.mutex);
    // Unlisted before the generation check, so the process leaves the list on both outcomes. On
    // false the caller still owns the killing.
    std::erase(slot.starting, process);
    if (slot.generation != process->generation) return false;
    // A process recorded before is let go of here; its own supervisor sees it end.
    if (slot.content) {
        slot.content->process->kill_group();
        release(slot.content);
    }
    slot.content = SlotContent{queue, process, process->pid};
    return true;
}

// Empties the slot only if it still holds the process with this pid. The writer and the supervisor
// both call it, possibly after a successor was recorded, and must not throw that one out.
void clear_sidecar_slot(pid_t pid) {
    auto& slot = lock_sidecar_slot();
    std::optional<SlotContent> taken;
    {
        std::lock_guard lock(slot.mutex);
        if (!slot.content || slot.content->pid != pid) return;
        taken = std::move(slot.content);
        // Moving from an optional leaves it engaged with an emptied value; without the reset the
        // slot would still look occupied and hold null pointers.
        slot.content.reset();
        release(taken);
    }
}

// An explicit path from the launcher wins; otherwise the directory of the running executable is
// used, read from Linux's /proc/self/exe. None when that link cannot be read or the candidate is
// not an executable file.
std::optional<fs::path> find_sidecar_executable(const SidecarLauncher& launcher) {
    fs::path candidate = launcher.executable;
    if (candidate.empty()) {
        std::error_code error;
        fs::path self = fs::read_symlink("/proc/self/exe", error);
        if (error) return std::nullopt;
        candidate = self.parent_path() / k_sidecar_executable;
    }
    if (!is_executable_file(candidate)) return std::nullopt;
    return candidate;
}

std::shared_ptr<AppState> app_state(AppHandle& app) { return app.states().get<AppState>(); }

void emit_sidecar_status(AppHandle& app, std::string_view state, std::string_view message, bool restart_scheduled) {
    nlohmann::ordered_json status = {{"state", state}, {"message", message}, {"restartScheduled", restart_scheduled}};
    (void)emit_app_event(app, "sidecar_status", status);
}

void set_sidecar_status(AppHandle& app, std::string_view state, std::string_view message, bool restart_scheduled) {
    dev_log_write(LogLevel::Info, k_target, "status",
                  {log_field("state", state), log_field_bool("restart_scheduled", restart_scheduled),
                   log_field("message", message)});
    emit_sidecar_status(app, state, message, restart_scheduled);
}

void log_sidecar_stderr(std::string_view line, bool during_startup) {
    // With the dev log enabled, a prefixed line goes there without its prefix and is not echoed to
    // standard error: "[halvo-dev] step 1" is written as "step 1", and a bare prefix is dropped.
    // With the dev log off, prefixed lines are treated like others.
    if (line.size() >= k_dev_prefix.size() && line.starts_with(k_dev_prefix) && dev_log_enabled()) {
        std::string rest(trim_white_space(line.substr(k_dev_prefix.size())));
        if (!rest.empty()) dev_log_write_line(rest);
        return;
    }
    dev_log_write(LogLevel::Info, k_target, "stderr", {log_field("line", line)});
    print_stderr((during_startup ? "sidecar stderr during startup: " : "sidecar stderr: ") + redact(line));
}

// Runs still open when their process is gone are closed "failed", and their gathered text dropped.
void fail_open_runs(AppHandle& app, SidecarProcess& process, std::string_view error) {
    auto runs = process.take_open_runs();
    if (runs.empty()) return;
    // The texts are dropped before the state is looked up, so they do not stay in the map when
    // there is no state or the database update fails.
    for (const auto& run : runs) (void)take_run_text(run);
    auto state = app_state(app);
    if (!state) return;
    auto closed = state->with_db([&](sqlite3& db) { return fail_unfinished_runs(db, runs, error); });
    if (!closed.ok())
        dev_log_write(LogLevel::Error, "ai", "fail_open_runs_failed", {log_error_field(closed.error())});
}

void close_run(AppHandle& app, SidecarProcess& process, SidecarRunEvent& event) {
    const std::string& run_id = *event.runId;
    // A "done" event counts as failed only when its error has visible text: error "quota" gives
    // failed, error "  " or no error gives completed.
    bool failed_done = event.type == "done" && event.error && !trim_white_space(*event.error).empty();
    // handle_line lets only "done", "error" and "auth_required" through, so the last arm stands
    // for "auth_required".
    std::string_view status = event.type == "done"    ? (failed_done ? k_run_failed : k_run_completed)
                              : event.type == "error" ? k_run_failed
                                                      : k_run_auth_required;
    // Taken out of the map before the database write, so the text is gone whether or not the write
    // succeeds.
    auto text = take_run_text(run_id);
    auto started = std::chrono::steady_clock::now();
    auto state = app_state(app);
    Result<void> finished = state ? finish_ai_run(*state, run_id, event.providerSessionId, status, event.error, text)
                                  : Result<void>(Error(k_database_not_initialized));
    // Done even when persisting failed: the run had its closing event, so the end of the process
    // must not close it a second time as failed.
    process.forget_run(run_id);
    if (!finished.ok()) {
        const std::string& message = finished.error().message();
        dev_log_write(LogLevel::Error, "ai", "persist_run_failed",
                      {log_field("run_id", run_id), log_field("status", status), log_field("error", message)});
        print_stderr(fmt::format("failed to persist sidecar run event: {}", message));
        return;
    }
    if (event.metrics) {
        auto elapsed = [](auto since) {
            return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
        };
        event.metrics->persistMs = elapsed(started);
        auto queued = std::chrono::steady_clock::now();
        event.metrics->analyticsQueueMs = elapsed(queued);
    }
    if (app.hooks().track_ai_run_finished)
        (void)app.hooks().track_ai_run_finished(run_id, status, event.error, event.metrics ? &*event.metrics : nullptr);
    dev_log_write(LogLevel::Info, "ai", "run_persisted",
                  {log_field("run_id", run_id), log_field("status", status), log_field_bool("has_error", event.error.has_value())});
}

// Reads one output line as both record kinds, since a line may fit either: an agent message adds
// text, a closing event ends its run. The page event comes last, so by then the attempt to store
// the run is over. It carries the original line as a JSON string, not as a nested object. A line
// that is not JSON is logged and goes no further.
void handle_line(AppHandle& app, SidecarProcess& process, const std::string& line) {
    auto parsed = parse_json_text(line);
    if (!parsed.ok()) {
        dev_log_write(LogLevel::Warn, k_target, "invalid_stdout", {log_field("line", line)});
        print_stderr(fmt::format("invalid sidecar stdout line: {}", line));
        return;
    }
    const JsonNode& node = parsed.value();
    auto message = read_sidecar_agent_message(node);
    // Without a run id there is no entry to add to, and `data` must be an object before it is
    // searched for text.
    if (message.ok() && message->type == "agent_message" && message->runId && message->data && message->data->is_object()) {
        if (auto piece = agent_text_piece(*message->data)) append_run_text(*message->runId, *piece);
    }
    auto event = read_sidecar_run_event(node);
    if (event.ok() && event->runId && (event->type == "done" || event->type == "error" || event->type == "auth_required")) {
        // Unreadable metrics are only logged; the run is still closed, just without them.
        if (event->invalid_metrics)
            dev_log_write(LogLevel::Warn, k_target, "invalid_metrics",
                          {log_field("run_id", *event->runId), log_field("error", *event->invalid_metrics)});
        close_run(app, process, event.value());
    }
    (void)emit_app_event(app, "sidecar_message", nlohmann::ordered_json(line));
}

void start_restart_task(const AppPtr& app, uint64_t generation);

// After the process stopped or its output failed: the slot, the rest of its group, its open
// runs, then the status and maybe a restart.
void after_process_end(const AppPtr& app, SidecarProcess& process, std::string_view state_without_credit,
                       const std::string& message) {
    // Read before the clean-up, because it decides both the error text of the open runs and
    // whether anything is reported.
    bool shutting_down = shut_down_since(process.generation);
    bool restart = take_restart_credit();
    // Must come before fail_open_runs: requests are remembered under the slot's mutex, so once the
    // slot is empty no new run can join this process and the set taken below is complete.
    clear_sidecar_slot(process.pid);
    // The sidecar itself may be gone already, but its children may not; after a transport error
    // the sidecar may even still be running.
    process.kill_group();
    // A run cut off by a shutdown is still closed, but with the interruption text instead of the
    // stop message.
    fail_open_runs(*app, process, shutting_down ? std::string(k_interrupted_run_error) : message);
    if (shutting_down) return;
    set_sidecar_status(*app, restart ? "restarting" : state_without_credit, message, restart);
    // Passes on the ended process's generation, not the current one, so a shutdown arriving from
    // here on also cancels the restart.
    if (restart) start_restart_task(app, process.generation);
}

std::string optional_number(const std::optional<int>& value) {
    return value ? fmt::format("Some({})", *value) : std::string("None");
}

// Example: an exit with code 3 is logged as code "Some(3)" and signal "None", and the pages get
// "AI sidecar stopped unexpectedly with exit code 3.". The exit code is preferred over the signal,
// and without credit the state is "stopped".
void on_terminated(const AppPtr& app, SidecarProcess& process, const ExitStatus& status) {
    std::string code = optional_number(status.code);
    std::string signal = optional_number(status.signal);
    dev_log_write(LogLevel::Warn, k_target, "terminated",
                  {log_field_int("pid", process.pid), log_field("code", code), log_field("signal", signal)});
    print_stderr(fmt::format("sidecar terminated (code: {}, signal: {})", code, signal));
    std::string message = status.code     ? fmt::format("AI sidecar stopped unexpectedly with exit code {}.", *status.code)
                          : status.signal ? fmt::format("AI sidecar stopped unexpectedly with signal {}.", *status.signal)
                                          : std::string("AI sidecar stopped unexpectedly.");
    after_process_end(app, process, "stopped", message);
}

void on_transport_error(const AppPtr& app, SidecarProcess& process, const std::string& error) {
    dev_log_write(LogLevel::Error, k_target, "transport_error", {log_field_int("pid", process.pid), log_field("error", error)});
    print_stderr(fmt::format("sidecar transport error: {}", error));
    after_process_end(app, process, "failed", fmt::format("AI sidecar transport error: {}", error));
}

// Runs until the process exits or reading it fails; either end goes through after_process_end
// exactly once. It starts only after readiness, so it does not compete with wait_for_readiness for
// events.
void supervise_sidecar(const AppPtr& app, const std::shared_ptr<SidecarProcess>& process) {
    for (;;) {
        auto next = process->child.next_event();
        if (!next.ok()) {
            on_transport_error(app, *process, next.error().message());
            break;
        }
        if (!next.value()) continue;
        const ProcessEvent& event = *next.value();
        if (event.kind == ProcessEvent::Kind::Exited) {
            on_terminated(app, *process, event.status);
            break;
        }
        auto text = read_event_line(event.line);
        // Blank lines carry nothing and are skipped before the streams are told apart.
        if (!text) continue;
        if (event.kind == ProcessEvent::Kind::StderrLine) {
            log_sidecar_stderr(*text, false);
        } else if (*text != k_sidecar_ready_line) {
            // A readiness line repeated after start-up does not get here, so it is neither
            // reported as invalid JSON nor sent to the pages.
            handle_line(*app, *process, *text);
        }
    }
    // after_process_end has already cleared the slot, and a restart may have filled it since; the
    // pid comparison leaves that newer process alone.
    clear_sidecar_slot(process->pid);
}

void write_sidecar_stdin(const std::shared_ptr<RequestQueue>& queue, pid_t pid) {
    auto& slot = lock_sidecar_slot();
    while (auto line = queue->pop()) {
        // Requests are queued without a line end; the newline is what lets the reader see a
        // complete line.
        line->push_back('\n');
        // The guard's scope is one pass of the loop, so a break releases it before
        // clear_sidecar_slot locks the same non-recursive mutex.
        std::lock_guard lock(slot.mutex);
        // Once the slot is empty or holds another process, the lines left in this queue were meant
        // for the old one and are dropped, not sent to its successor.
        if (!slot.content || slot.content->pid != pid) break;
        if (!slot.content->process->child.write_stdin(*line).ok()) break;
    }
    // After a failed write this empties the slot, so later requests fail with "sidecar not
    // started" instead of piling up. The supervisor still deals with the end of the process.
    clear_sidecar_slot(pid);
}

Result<void> start_process(const AppPtr& app, uint64_t generation);

// A task of the application's pool, never a thread of its own: whoever waits for the pool to be
// idle waits for the restart too, so the handle it holds is never the last one and its pool is
// never destroyed by one of its own workers. A shutdown ends it early and silences it.
void start_restart_task(const AppPtr& app, uint64_t generation) {
    app->tasks().spawn([app, generation] {
        // Checked again after the start, since waiting for readiness takes time: the first check
        // saves a useless spawn, the second keeps a failure caused by the shutdown quiet.
        if (shut_down_since(generation)) return;
        auto spawned = start_process(app, generation);
        if (spawned.ok() || shut_down_since(generation)) return;
        const std::string& message = spawned.error().message();
        print_stderr(fmt::format("sidecar restart failed: {}", message));
        set_sidecar_status(*app, "failed", fmt::format("AI sidecar restart failed: {}", message), false);
    });
}

// Waits for the readiness line. Lines before it are logged, never handled.
Result<void> wait_for_readiness(SidecarProcess& process, std::chrono::milliseconds timeout) {
    // One deadline covers the whole wait, and each pass gets what is left. Example: with 10000 ms
    // and an unexpected line after 4000 ms, the next wait is 6000 ms.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The remainder can be negative once the deadline has passed while a line was handled; it
        // is raised to 0.
        auto next = process.child.next_event(std::max(left, std::chrono::milliseconds(0)));
        if (!next.ok()) return Error(fmt::format("sidecar error: {}", next.error().message()));
        if (!next.value()) return Error("timed out waiting for sidecar readiness");
        const ProcessEvent& event = *next.value();
        if (event.kind == ProcessEvent::Kind::Exited) return Error("sidecar terminated before readiness");
        auto text = read_event_line(event.line);
        if (!text) continue;
        if (event.kind == ProcessEvent::Kind::StderrLine) {
            log_sidecar_stderr(*text, true);
            continue;
        }
        if (*text == k_sidecar_ready_line) {
            dev_log_write(LogLevel::Info, k_target, "ready", {log_field_int("pid", process.pid)});
            return {};
        }
        dev_log_write(LogLevel::Warn, k_target, "unexpected_startup_stdout", {log_field("line", *text)});
        print_stderr(fmt::format("unexpected sidecar startup stdout: {}", *text));
    }
}

// Spawns a sidecar for `generation` and waits for its readiness; see spawn_sidecar.
Result<void> start_process(const AppPtr& app, uint64_t generation) {
    SidecarLauncher launcher = current_launcher();
    auto executable = find_sidecar_executable(launcher);
    if (!executable) return Error("sidecar binary not found");

    ProcessSpec spec;
    spec.program = *executable;
    spec.stdin_mode = Stdio::Pipe;
    spec.stdout_mode = Stdio::Pipe;
    spec.stderr_mode = Stdio::Pipe;
    // kill_group and the group guard rely on this: the sidecar's pid has to name a group that does
    // not include this application.
    spec.new_process_group = true;
    spec.max_line_bytes = launcher.max_line_bytes;
    auto child = Process::spawn(spec);
    if (!child.ok()) return std::move(child).release_error().context("spawning sidecar");

    // Read before the child is moved into the shared record.
    pid_t pid = child->pid();
    auto process = std::make_shared<SidecarProcess>(std::move(child).release_value(), pid, generation);
    auto guard = ProcessGroupGuard::start(pid);
    // A guard that cannot be started is only logged; the sidecar then runs without it.
    if (guard.ok()) process->guard = std::move(guard).release_value();
    else dev_log_write(LogLevel::Warn, k_target, "group_guard_failed", {log_error_field(guard.error())});
    dev_log_write(LogLevel::Info, k_target, "spawned", {log_field_int("pid", pid)});

    // Listed before the wait, so a shutdown can kill the process and end the wait early instead of
    // sitting out the timeout.
    if (!list_starting(process)) {
        process->kill_group();
        return Error(std::string(k_sidecar_shut_down));
    }
    auto ready = wait_for_readiness(*process, launcher.readiness_timeout);
    if (!ready.ok()) {
        unlist_starting(process);
        process->kill_group();
        return ready;
    }

    auto queue = std::make_shared<RequestQueue>();
    // A shutdown may have come between readiness and this point; the process is then ready but
    // unwanted and must be killed here.
    if (!record_ready(process, queue)) {
        process->kill_group();
        return Error(std::string(k_sidecar_shut_down));
    }
    // Only once the slot holds the process: whoever acts on "running" can send at once. Before its
    // supervisor starts, so an early exit's status cannot come first.
    set_sidecar_status(*app, "running", "AI sidecar is ready.", false);
    // The writer gets the queue and the pid but not the process: it reaches the child through the
    // slot line by line and so does not keep a released process alive.
    app->tasks().spawn([queue, pid] { write_sidecar_stdin(queue, pid); });
    // The supervisor's reference keeps the process record alive after the slot has let go of it,
    // so its exit can still be read and its runs closed.
    app->tasks().spawn([app, process] { supervise_sidecar(app, process); });
    return {};
}

// Does more than log: this is where a "query" run becomes an open run of the process. A request
// that is not JSON is logged without its text and still queued by the caller, but no run is
// remembered for it.
void log_request(const std::string& request, SidecarProcess& process) {
    auto parsed = parse_json(request);
    if (!parsed.ok()) {
        dev_log_write(LogLevel::Warn, k_target, "send_invalid_json");
        return;
    }
    const auto& value = parsed.value();
    auto text_of = [&](const char* key) -> std::string {
        if (!value.is_object()) return "";
        auto found = value.find(key);
        return found != value.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    // Logs sizes rather than contents: a history of three turns gives 3, a missing key or another
    // type gives 0.
    auto count_of = [&](const char* key) -> uint64_t {
        if (!value.is_object()) return 0;
        auto found = value.find(key);
        return found != value.end() && found->is_array() ? found->size() : 0;
    };
    std::string type = text_of("type");
    // A missing or non-string type is logged as "unknown", while a type that really is an empty
    // string stays empty. `contains` is tested first because indexing a const object needs an
    // existing key.
    if (type.empty() && !(value.is_object() && value.contains("type") && value["type"].is_string())) type = "unknown";
    std::string run_id = text_of("runId");
    dev_log_write(LogLevel::Info, k_target, "send",
                  {log_field("type", type), log_field("run_id", run_id), log_field("provider", text_of("provider")),
                   log_field_uint("attachments", count_of("attachments")), log_field_uint("history_turns", count_of("history"))});
    if (type == "query" && !run_id.empty()) process.remember_run(run_id);
}

}  // namespace

void set_sidecar_launcher(SidecarLauncher launcher) {
    std::lock_guard lock(g_launcher_mutex);
    g_launcher = std::move(launcher);
}

bool take_restart_credit() {
    auto& credit = lock_restart_credit();
    std::lock_guard lock(credit.mutex);
    // The credit is unsigned, so it must not be decremented at 0: it would wrap to 255 and allow
    // many restarts.
    if (credit.credit == 0) return false;
    --credit.credit;
    return true;
}

void start_sidecar(const std::shared_ptr<AppHandle>& app) {
    dev_log_write(LogLevel::Info, k_target, "start_requested");
    // Read before the database sweep, so a shutdown during the sweep already counts as overtaking
    // this start.
    const uint64_t generation = current_generation();
    // Runs left "running" by an earlier process can no longer end; only the first start of this
    // process may close them, later ones would close runs of its own.
    static std::once_flag swept;
    std::call_once(swept, [&] {
        if (auto state = app_state(*app))
            (void)state->with_db([](sqlite3& db) { return fail_unfinished_runs(db, std::nullopt, k_interrupted_run_error); });
    });
    {
        auto& credit = lock_restart_credit();
        std::lock_guard lock(credit.mutex);
        // Set to 1, not added to, so repeated starts or requests never save up more than one
        // restart.
        credit.credit = 1;
    }
    auto spawned = start_process(app, generation);
    if (spawned.ok() || shut_down_since(generation)) return;
    const std::string& message = spawned.error().message();
    dev_log_write(LogLevel::Error, k_target, "start_failed", {log_field("error", message)});
    print_stderr(fmt::format("sidecar error: {}", message));
    nlohmann::ordered_json status = {{"message", fmt::format("AI sidecar failed to start: {}", message)},
                                     {"restartScheduled", false},
                                     {"state", "failed"}};
    (void)emit_app_event(*app, "sidecar_status", status);
}

// Unlike start_sidecar it sweeps no runs, leaves the credit as it is and reports a failure only
// through its result.
Result<void> spawn_sidecar(const std::shared_ptr<AppHandle>& app) { return start_process(app, current_generation()); }

Result<void> send_sidecar_request(std::string request) {
    {
        auto& slot = lock_sidecar_slot();
        std::lock_guard lock(slot.mutex);
        if (!slot.content) return Error("sidecar not started");
        // Before the push for two reasons: the push moves the request away, and the run has to be
        // remembered before the writer can send it, or a fast closing event would come first and
        // leave it open for good.
        log_request(request, *slot.content->process);
        if (!slot.content->queue->push(std::move(request))) return Error("sidecar channel closed");
    }
    // The slot's lock is already released here, which keeps the two locks from being held
    // together. A request that was not queued returned earlier and does not re-arm the restart.
    auto& credit = lock_restart_credit();
    std::lock_guard lock(credit.mutex);
    credit.credit = 1;
    return {};
}

void shutdown_sidecar() {
    std::optional<SlotContent> taken;
    std::vector<std::shared_ptr<SidecarProcess>> starting;
    {
        auto& slot = lock_sidecar_slot();
        std::lock_guard lock(slot.mutex);
        // Bumped in the same locked step that takes the slot and the starting list, so a start
        // either is in the list taken here or finds the new generation when it tries to record
        // itself.
        ++slot.generation;
        taken = std::move(slot.content);
        slot.content.reset();
        starting = std::move(slot.starting);
        slot.starting.clear();
    }
    // Only signals are sent here; the start waiting on each process sees it end and returns its
    // error.
    for (const auto& process : starting) process->kill_group();
    if (!taken) return;
    // The supervisor still runs: it sees the exit, closes the open runs as interrupted and,
    // because of the new generation, neither reports a status nor restarts.
    taken->process->kill_group();
    release(taken);
}

void drop_sidecar_run_text(std::string_view run_id) { (void)take_run_text(run_id); }

// A process still waiting for readiness is not in the slot, so it gives none.
std::optional<pid_t> sidecar_pid() {
    auto& slot = lock_sidecar_slot();
    std::lock_guard lock(slot.mutex);
    if (!slot.content) return std::nullopt;
    return slot.content->pid;
}

}  // namespace halvo
