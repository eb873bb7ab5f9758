// A chat message on the large index (10,000 notes, 20,000 tasks, 2,000 attachments with 50,000
// segments), through the real halvo-sidecar and a fake OpenAI-compatible provider on 127.0.0.1:
//   - the message's own work until its request is queued (history read and run start), per
//     operation kind (goal: p95 under 50 ms);
//   - the first token: the provider's write of a stream's first piece to the `sidecar_message`
//     event that carries it (goal: p99 under 10 ms).
// Runs go one at a time; each is waited for to its end.
//
//   send_message_bench [--notes N] [--work DIR] [--runs R]
// Run from a Release build; halvo-sidecar is looked up beside this program.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "config/config_file.h"
#include "http/local_server.h"
#include "index/open_database.h"
#include "run_start/run_start.h"
#include "runs/intent_resolution.h"
#include "sidecar/sidecar_supervisor.h"
#include "state/app_handle.h"
#include "sync/vault_sync.h"
#include "sync/vault_sync_context.h"
#include "../sync/vault_generator.h"
#include "run_bench_data.h"

namespace {

using namespace halvo;
using namespace halvo::bench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// The moments of the current run: the provider's first write and the first text event.
struct RunClock {
    // Guards the fields below: the fake provider's handler writes `first_write`, the emitter
    // writes the rest of the outcome, and the main thread resets and reads them.
    std::mutex mutex;
    std::condition_variable changed;
    std::string run_id;
    // A zero time point means "not seen yet", the value `begin` restores and the emitter and
    // `main` compare against.
    Clock::time_point first_write{};
    Clock::time_point first_event{};
    bool ended = false;
    std::string end_type;

    // Must run before the run is started: the answer can come back before `wait_end` is called,
    // and a later reset would wipe its times and its end.
    void begin() {
        std::lock_guard lock(mutex);
        run_id.clear();
        first_write = first_event = {};
        ended = false;
    }
    bool wait_end(const std::string& id) {
        std::unique_lock lock(mutex);
        run_id = id;
        // The predicate is checked before sleeping, so an end that came before this call returns
        // at once. False means 30 seconds passed without one.
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return ended; });
    }
};

// Stands in for the app's event sink: it notes when the first text arrives and wakes `wait_end` at
// the run's end. Other events are accepted and dropped.
class TimingEmitter final : public Emitter {
public:
    explicit TimingEmitter(RunClock& clock) : m_clock(clock) {}
    Result<void> emit(std::string_view event, std::string_view payload_json) override {
        if (event != "sidecar_message") return {};
        // Read before parsing and before waiting for the lock, so neither adds to the measured
        // latency.
        const auto now = Clock::now();
        // The payload is a JSON string whose content is itself a line of JSON, hence two parses.
        // The inner one does not throw: bad text gives a discarded value, which the object check
        // below drops.
        json line = json::parse(json::parse(payload_json).get<std::string>(), nullptr, false);
        if (!line.is_object()) return {};
        const std::string type = line.value("type", "");
        std::lock_guard lock(m_clock.mutex);
        // Later pieces of the same run leave the time alone, so it stays that of the first token.
        if (type == "agent_message" && m_clock.first_event == Clock::time_point{}) m_clock.first_event = now;
        if (type == "done" || type == "error" || type == "auth_required") {
            m_clock.ended = true;
            m_clock.end_type = type;
            m_clock.changed.notify_all();
        }
        return {};
    }

private:
    RunClock& m_clock;
};

// One server-sent event: a "data: " line with the chunk's JSON, closed by the blank line that ends
// an event.
std::string sse_text(const std::string& text) {
    json chunk = {{"id", "c"}, {"choices", json::array({{{"index", 0}, {"delta", {{"content", text}}}, {"finish_reason", nullptr}}})}};
    return "data: " + chunk.dump() + "\n\n";
}

}  // namespace

int main(int argc, char** argv) {
    size_t count = 10000;
    fs::path work = fs::temp_directory_path() / "halvo-send-message-bench";
    int runs = 100;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--notes")) count = std::stoul(argv[i + 1]);
        if (!std::strcmp(argv[i], "--work")) work = argv[i + 1];
        if (!std::strcmp(argv[i], "--runs")) runs = std::stoi(argv[i + 1]);
    }
    // Everything in the work folder is deleted, a folder given with --work included; the index is
    // built anew each time.
    fs::remove_all(work);
    const fs::path vault = work / "vault";
    // One generator feeds the task pages and then the attachments, so the order of these calls
    // decides the data each gets.
    std::mt19937 rng(42);
    generate_vault(vault, count, VaultStyle::Obsidian, 42);
    write_task_pages(vault, rng);
    Database database = must(open_database(work / "index.db", 64), "open");
    {
        VaultSyncContext context = new_vault_sync_context(vault);
        context.managed_layout = false;
        std::vector<PageToEmbed> to_embed;
        must(sync_vault(context, *database.handle(), to_embed), "sync");
        insert_attachments(*database.handle(), rng);
    }

    // Declared before the provider and the app, which refer to it, so it is destroyed after them.
    RunClock clock;
    testing::LocalServer provider;
    const std::string stop = "data: " +
                             json{{"id", "c"}, {"choices", json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}})}}
                                 .dump() +
                             "\n\ndata: [DONE]\n\n";
    provider.server().Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
            const std::string first = sse_text("Hello");
            {
                // The lock covers only the timestamp. Holding it through the write would make the
                // emitter wait for it and lengthen the latency being measured.
                std::lock_guard lock(clock.mutex);
                clock.first_write = Clock::now();
            }
            sink.write(first.data(), first.size());
            sink.write(stop.data(), stop.size());
            sink.done();
            return true;
        });
    });

    HalvoConfig config = default_config();
    config.notesDir = vault.string();
    ProviderConfig openai;
    openai.kind = "openai-api";
    openai.apiKey = "sk-bench";
    openai.baseUrl = provider.base_url() + "/v1";
    openai.model = "bench-model";
    config.providers = {openai};
    // `release` hands the open connection over to the state, so the sync and the inserts through
    // `database` have to come first.
    auto state = std::make_shared<AppState>(work / ".halvo.json", work, DbConnection(database.release()), config);
    auto tasks = std::make_shared<TaskPool>(2);
    auto app = std::make_shared<AppHandle>(std::make_shared<TimingEmitter>(clock), tasks);
    app->states().manage(state);
    set_sidecar_launcher({beside_this_program("halvo-sidecar"), std::chrono::milliseconds(10000)});
    must(spawn_sidecar(app), "sidecar");

    std::vector<PromptKind> kinds = vault_prompt_kinds();
    kinds.push_back({"task question", [](size_t i) { return i % 2 ? "what tasks are overdue?" : "which tasks mention garden?"; }});
    std::vector<double> first_token;
    int failed = 0;
    for (const auto& kind : kinds) {
        std::vector<double> queued;
        // Empty for a kind's first run; the later ones continue the session that run returned, so
        // their history read has earlier turns to load.
        std::optional<std::string> session;
        for (int i = 0; i < runs; ++i) {
            clock.begin();
            RunStartRequest request;
            request.prompt = kind.prompt(static_cast<size_t>(i));
            request.requested_session_id = session;
            request.provider_kind = "openai-api";
            RunStarted started;
            // Only the history read and the run start are timed; waiting for the answer falls
            // outside. A run that fails later still keeps its sample here.
            queued.push_back(time_ms([&] {
                request.history = must(load_chat_history(*state, session, request.provider_kind), "history");
                started = must(start_ai_run(*state, std::move(request)), "run start");
            }));
            session = started.halvo_session_id;
            // A timeout, or an end by "error" or "auth_required", counts as failed and gives no
            // first-token sample.
            if (!clock.wait_end(started.run_id) || clock.end_type != "done") {
                ++failed;
                continue;
            }
            std::lock_guard lock(clock.mutex);
            // A run can end with "done" without any text event; a zero time point would then turn
            // the difference into nonsense. A write at 100.0 ms and an event at 103.5 ms give 3.5.
            if (clock.first_write != Clock::time_point{} && clock.first_event != Clock::time_point{})
                first_token.push_back(std::chrono::duration<double, std::milli>(clock.first_event - clock.first_write).count());
        }
        std::printf("%s: %s -> %s\n", kind.name, kind.prompt(0).c_str(),
                    std::string(run_operation_name(resolve_intent(kind.prompt(0), false).operation)).c_str());
        report(std::string("send_message to request queued, ") + kind.name, queued);
    }
    // Samples of all kinds are pooled here, unlike the queue times. A missed goal is only printed;
    // the exit code depends on failed runs alone.
    std::printf("%-58s p50 %8.3f ms  p95 %8.3f ms  p99 %8.3f ms  (n=%zu, goal p99 < 10 ms: %s)\n",
                "first token, provider write to sidecar_message", percentile(first_token, 0.5),
                percentile(first_token, 0.95), percentile(first_token, 0.99), first_token.size(),
                percentile(first_token, 0.99) < 10 ? "met" : "MISSED");
    if (failed) std::printf("runs that did not end with done: %d\n", failed);
    shutdown_sidecar();
    // The pool is drained while `clock` still exists, since the emitter holds just a reference to
    // it.
    tasks->wait_idle();
    return failed ? 1 : 0;
}
