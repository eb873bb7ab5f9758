// Timings of the halvo-sidecar program of this build, against a fake OpenAI-compatible server on
// 127.0.0.1:
//   S1 start to "SIDECAR_READY" (goal: under 50 ms);
//   S2 a stream's first piece written by the server to its "agent_message" line on standard
//      output, over many runs (goal: 99th percentile under 5 ms);
//   S3 10,000 pieces of one stream relayed, checked to arrive whole and in order.
//
//   sidecar_bench [--starts N] [--runs N] [--chunks N]
// Run from a Release build; the program is looked up beside this one.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/process.h"
#include "http/local_server.h"

namespace {

using namespace halvo;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace fs = std::filesystem;

// Resolves the link to the running program and swaps the file name, so /opt/b/sidecar_bench leads
// to /opt/b/halvo-sidecar whatever the working directory is.
fs::path sidecar_program() {
    char self[4096];
    // readlink adds no terminator, so one byte of the buffer is kept back for the one written
    // below. On failure n is -1 and the terminator goes to index 0, which leaves an empty path.
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = '\0';
    return fs::path(self).parent_path() / "halvo-sidecar";
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes the values by copy, so sorting leaves the caller's order alone. Needs at least one value,
// because both the index cap and the maximum refer to the last element.
void report(const char* name, std::vector<double> values, double goal) {
    std::sort(values.begin(), values.end());
    // Index q * n, cut to a whole number and capped at the last one. With 500 values p99 is index
    // 495; with 30 values it is 29, the slowest, so the default S1 goal is held against the worst
    // start.
    auto at = [&](double q) { return values[std::min(values.size() - 1, size_t(q * double(values.size())))]; };
    std::printf("%s: n=%zu median %.3f ms, p90 %.3f ms, p99 %.3f ms, max %.3f ms (goal %.0f ms: %s)\n", name,
                values.size(), at(0.5), at(0.9), at(0.99), values.back(), goal, at(0.99) < goal ? "met" : "MISSED");
}

// Puts the fake server's address in the child's environment and pipes its input and output. A
// failed spawn ends the benchmark here, so callers get a process without checking.
Process start_sidecar(const std::string& base_url) {
    ProcessSpec spec;
    spec.program = sidecar_program();
    spec.stdin_mode = Stdio::Pipe;
    spec.stdout_mode = Stdio::Pipe;
    spec.stderr_mode = Stdio::Null;
    spec.env_overrides["HALVO_OPENAI_BASE_URL"] = base_url;
    auto process = Process::spawn(spec);
    if (!process.ok()) {
        std::fprintf(stderr, "%s\n", process.error().to_string().c_str());
        std::exit(1);
    }
    return std::move(process).release_value();
}

// Skips events other than standard output lines. The 30 s limit starts anew with each event; a
// timeout, an error or the child's exit ends the whole benchmark. The line end is cut off, so the
// result can be compared or parsed directly.
std::string next_stdout(Process& process) {
    while (true) {
        auto event = process.next_event(std::chrono::seconds(30));
        if (!event.ok() || !*event || (*event)->kind == ProcessEvent::Kind::Exited) {
            std::fprintf(stderr, "the sidecar stopped answering\n");
            std::exit(1);
        }
        if ((*event)->kind == ProcessEvent::Kind::StdoutLine) return std::string(without_line_end((*event)->line));
    }
}

// One server-sent event; the empty line at the end closes it. For "0 " the data is
// {"choices":[{"delta":{"content":"0 "},"index":0}]}.
std::string text_event(const std::string& text) {
    return "data: " + json{{"choices", json::array({{{"index", 0}, {"delta", {{"content", text}}}}})}}.dump() + "\n\n";
}
const std::string k_stop =
    "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";

// dump() without an indent keeps this object on one line, so the newline that main appends marks
// the end of the request.
json query(const std::string& run_id) {
    return {{"type", "query"}, {"runId", run_id}, {"prompt", "hi"}, {"userPrompt", "hi"}, {"halvoSessionId", "s"},
            {"provider", "openai-api"}, {"notesDir", ""}, {"history", json::array()}, {"attachments", nullptr},
            {"providerConfig", {{"kind", "openai-api"}, {"apiKey", "bench"}, {"enabled", true}}},
            {"orchestration", {{"maxToolLoops", 0}, {"maxToolResultChars", 0}}}};
}

// The fake server: each request streams `chunks` pieces; the first one's write time is kept, and
// the stream waits (after that piece) until the benchmark has seen its line.
struct Server {
    testing::LocalServer local;
    // Guards first_written and seen, which main and the server's request thread share.
    std::mutex mutex;
    std::condition_variable cv;
    Clock::time_point first_written;
    // Set by main once the line is read, and cleared before the next query.
    bool seen = false;
    // main changes this and wait_after_first only between runs, before it sends the query that
    // uses them.
    size_t chunks = 1;
    bool wait_after_first = true;

    Server() {
        local.server().Post("/v1/chat/completions", [this](const httplib::Request&, httplib::Response& res) {
            // The provider runs after the handler has returned, so it captures this and not the
            // handler's arguments. One call writes the whole stream and ends it with done().
            res.set_chunked_content_provider("text/event-stream", [this](size_t, httplib::DataSink& sink) {
                for (size_t i = 0; i < chunks; ++i) {
                    // The space after the number keeps neighbours apart in the joined text, so a
                    // lost or swapped piece shows: "0 1 2 ".
                    std::string piece = text_event(std::to_string(i) + " ");
                    if (i == 0) {
                        std::lock_guard lock(mutex);
                        // Taken before the write, so the measured time includes handing the piece
                        // to the socket.
                        first_written = Clock::now();
                    }
                    sink.write(piece.data(), piece.size());
                    // Holding back the rest keeps the stop event from travelling with the first
                    // piece, so the relay is timed on that piece alone.
                    if (i == 0 && wait_after_first) {
                        std::unique_lock lock(mutex);
                        // The wait gives up the mutex, which main needs to set seen. The condition
                        // also covers a line that was seen before this wait began.
                        cv.wait(lock, [&] { return seen; });
                    }
                }
                sink.write(k_stop.data(), k_stop.size());
                sink.done();
                return true;
            });
        });
    }
};

}  // namespace

int main(int argc, char** argv) {
    size_t starts = 30, runs = 500, chunks = 10000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--starts")) starts = std::stoul(argv[i + 1]);
        if (!std::strcmp(argv[i], "--runs")) runs = std::stoul(argv[i + 1]);
        if (!std::strcmp(argv[i], "--chunks")) chunks = std::stoul(argv[i + 1]);
    }
    Server server;
    std::string base_url = server.local.base_url() + "/v1";

    std::vector<double> ready_ms;
    for (size_t i = 0; i < starts; ++i) {
        // Read before the spawn, so creating the process counts towards S1.
        auto started = Clock::now();
        Process sidecar = start_sidecar(base_url);
        if (next_stdout(sidecar) != "SIDECAR_READY") return 1;
        ready_ms.push_back(ms(Clock::now() - started));
        // The child is waited for before the next round, so one start does not run beside the end
        // of the last.
        sidecar.close_stdin();
        (void)sidecar.wait();
    }
    report("S1 start to SIDECAR_READY", ready_ms, 50);

    // One process serves S2 and S3; its ready line is consumed first, because the loops below
    // parse what they read as JSON.
    Process sidecar = start_sidecar(base_url);
    next_stdout(sidecar);
    std::vector<double> relay_ms;
    for (size_t i = 0; i < runs; ++i) {
        {
            std::lock_guard lock(server.mutex);
            // Without this reset the previous run's true would let the stream go on at once.
            server.seen = false;
        }
        std::string run_id = "r" + std::to_string(i);
        if (!sidecar.write_stdin(query(run_id).dump() + "\n").ok()) return 1;
        while (true) {
            json line = json::parse(next_stdout(sidecar));
            if (line["type"] == "agent_message") {
                // Read before taking the lock, so waiting for the mutex is not counted.
                auto arrived = Clock::now();
                std::lock_guard lock(server.mutex);
                relay_ms.push_back(ms(arrived - server.first_written));
                server.seen = true;
                server.cv.notify_all();
            }
            // An error ends the run like "done", so the loop does not wait for a line that will
            // not come.
            if (line["type"] == "done" || line["type"] == "error") break;
        }
    }
    report("S2 first SSE piece to its stdout line", relay_ms, 5);

    server.chunks = chunks;
    server.wait_after_first = false;
    auto started = Clock::now();
    if (!sidecar.write_stdin(query("long").dump() + "\n").ok()) return 1;
    std::string text, want;
    // The text the pieces must add up to; 3 pieces give "0 1 2 ".
    for (size_t i = 0; i < chunks; ++i) want += std::to_string(i) + " ";
    size_t lines = 0;
    while (true) {
        json line = json::parse(next_stdout(sidecar));
        if (line["type"] == "agent_message") {
            // Texts are joined before comparing, so one line may carry several pieces and the line
            // count may be below the piece count.
            text += line["data"]["text"].get<std::string>();
            ++lines;
        }
        if (line["type"] == "done" || line["type"] == "error") break;
    }
    std::printf("S3 %zu pieces relayed as %zu lines in %.1f ms: %s\n", chunks, lines, ms(Clock::now() - started),
                text == want ? "whole and in order" : "OUT OF ORDER OR INCOMPLETE");
    sidecar.close_stdin();
    (void)sidecar.wait();
    // The exit status here follows the S3 comparison; a missed S1 or S2 goal is only printed.
    return text == want ? 0 : 1;
}
