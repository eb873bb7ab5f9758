// The halvo-sidecar program of this build, started with piped standard streams, and fake
// providers on 127.0.0.1 that stream server-sent events.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/process.h"
#include "http/local_server.h"
#include "support/gate.h"

namespace halvo::testing {

using nlohmann::json;

inline std::filesystem::path sidecar_program() {
    const char* dir = std::getenv("HALVO_BINARY_DIR");
    return std::filesystem::path(dir ? dir : ".") / "bin" / "halvo-sidecar";
}

class SidecarProcess {
public:
    explicit SidecarProcess(std::map<std::string, std::string> env = {}) {
        ProcessSpec spec;
        spec.program = sidecar_program();
        spec.stdin_mode = Stdio::Pipe;
        spec.stdout_mode = Stdio::Pipe;
        spec.stderr_mode = Stdio::Pipe;
        spec.env_overrides = std::move(env);
        auto started = Process::spawn(spec);
        if (!started.ok()) throw std::runtime_error(started.error().to_string());
        m_process.emplace(std::move(started).release_value());
        auto ready = next_raw_line();
        if (ready != "SIDECAR_READY") throw std::runtime_error("no readiness line, got: " + ready);
    }

    Process& process() { return *m_process; }

    void send(const json& request) { send_text(request.dump()); }
    void send_text(const std::string& line) {
        auto written = m_process->write_stdin(line + "\n");
        if (!written.ok()) throw std::runtime_error(written.error().to_string());
    }

    // The next standard-output line as JSON; fails the test after the timeout.
    json next(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::string line = next_raw_line(timeout);
        json value = json::parse(line, nullptr, false);
        EXPECT_FALSE(value.is_discarded()) << "not JSON: " << line;
        return value;
    }

    // Lines up to and including the first closing line ("done", "error", "auth_required") of the run.
    std::vector<json> run_lines(const std::string& run_id) {
        std::vector<json> lines;
        while (true) {
            json line = next();
            if (line.is_null()) return lines;
            lines.push_back(line);
            std::string type = line.value("type", "");
            if (line.value("runId", "") == run_id && (type == "done" || type == "error" || type == "auth_required"))
                return lines;
        }
    }

    // Standard error lines read so far.
    const std::vector<std::string>& stderr_lines() const { return m_stderr; }

    // Whether a standard-output line arrives within the time (one that does is kept for next()).
    bool quiet_for(std::chrono::milliseconds time) {
        auto event = wait_stdout(time);
        return !event;
    }

private:
    std::optional<std::string> m_pending;

    std::optional<std::string> wait_stdout(std::chrono::milliseconds timeout) {
        if (m_pending) return m_pending;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() < 0) return std::nullopt;
            auto event = m_process->next_event(left);
            if (!event.ok() || !*event) return std::nullopt;
            if ((*event)->kind == ProcessEvent::Kind::StderrLine) {
                m_stderr.emplace_back(without_line_end((*event)->line));
                continue;
            }
            if ((*event)->kind == ProcessEvent::Kind::Exited) return std::nullopt;
            m_pending = std::string(without_line_end((*event)->line));
            return m_pending;
        }
    }

    std::string next_raw_line(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        auto line = wait_stdout(timeout);
        m_pending.reset();
        if (!line) {
            ADD_FAILURE() << "no line from the sidecar in time";
            return "null";
        }
        return *line;
    }

    std::optional<Process> m_process;
    std::vector<std::string> m_stderr;
};

// One scripted answer of a fake provider: SSE pieces written one by one, optionally waiting on a
// gate after `stall_after` pieces, or a plain error status with a body. A `repeat` piece is
// written after them again and again until the client goes away: a stream that never ends.
struct ScriptedAnswer {
    std::vector<std::string> pieces{};
    int status = 200;
    std::string error_body{};
    Gate* gate = nullptr;
    size_t stall_after = 0;
    std::string repeat{};
};

// A fake provider endpoint: answers each POST with the next scripted answer and records the
// request bodies it received.
class FakeProvider {
public:
    explicit FakeProvider(std::string path) {
        m_server.server().Post(path, [this](const httplib::Request& req, httplib::Response& res) {
            ScriptedAnswer answer;
            {
                std::lock_guard lock(m_mutex);
                m_requests.push_back(json::parse(req.body, nullptr, false));
                m_headers.push_back(req.headers);
                if (m_next < m_answers.size()) answer = m_answers[m_next++];
                else answer.status = 500, answer.error_body = R"({"error":{"message":"no more answers"}})";
            }
            if (answer.status != 200) {
                res.status = answer.status;
                res.set_content(answer.error_body, "application/json");
                return;
            }
            res.set_chunked_content_provider("text/event-stream", [answer](size_t, httplib::DataSink& sink) {
                for (size_t i = 0; i < answer.pieces.size(); ++i) {
                    if (answer.gate && i == answer.stall_after) answer.gate->wait();
                    if (!sink.write(answer.pieces[i].data(), answer.pieces[i].size())) return false;
                }
                if (answer.gate && answer.stall_after >= answer.pieces.size()) answer.gate->wait();
                if (!answer.repeat.empty()) {
                    while (sink.is_writable() && sink.write(answer.repeat.data(), answer.repeat.size())) {
                    }
                    return false;
                }
                sink.done();
                return true;
            });
        });
    }

    void script(std::vector<ScriptedAnswer> answers) {
        std::lock_guard lock(m_mutex);
        for (auto& a : answers) m_answers.push_back(std::move(a));
    }
    std::vector<json> requests() {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    std::vector<httplib::Headers> headers() {
        std::lock_guard lock(m_mutex);
        return m_headers;
    }
    std::string base_url() const { return m_server.base_url(); }

private:
    std::mutex m_mutex;
    std::vector<ScriptedAnswer> m_answers;
    size_t m_next = 0;
    std::vector<json> m_requests;
    std::vector<httplib::Headers> m_headers;
    LocalServer m_server;  // last: stops before the records its handlers use go away
};

}  // namespace halvo::testing
