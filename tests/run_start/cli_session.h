// A halvo-cli session driven from a test: "--sidecar" with the real halvo-sidecar of this build,
// commands written to its input, answers and events read back; and the streamed replies of a
// fake OpenAI-compatible provider.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/process.h"
#include "sidecar/sidecar_process.h"

namespace halvo::testing {

// Builds the text of streamed provider replies and drives a child process over its three pipes.
// The constructor returns only after waiting for an event that reports the sidecar running, so a
// test can send commands straight away. All reading goes through pump(), which sorts each line
// into answers, events or log text; call() and the wait functions keep pumping until they have
// what they look for. Events stay for the whole session, so a wait also finds one that arrived
// during an earlier call, whereas an answer is removed once call() returns it.
inline std::string openai_text(const std::string& text) {
    json chunk = {{"id", "c1"},
                  {"choices", json::array({{{"index", 0}, {"delta", {{"content", text}}}, {"finish_reason", nullptr}}})}};
    // The blank line ends a server-sent event, so each chunk is an event of its own.
    return "data: " + chunk.dump() + "\n\n";
}
// Two events: an empty delta with finish_reason "stop", then the [DONE] marker that closes an
// OpenAI stream.
inline const std::string k_stop = "data: " +
                           json{{"id", "c1"},
                                {"choices", json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}})}}
                               .dump() +
                           "\n\ndata: [DONE]\n\n";

// One piece per text plus the stop piece, so {"Hel", "lo"} gives three pieces.
inline ScriptedAnswer answer(std::vector<std::string> texts) {
    ScriptedAnswer out;
    for (auto& text : texts) out.pieces.push_back(openai_text(text));
    out.pieces.push_back(k_stop);
    return out;
}

// One halvo-cli session: commands in, answers and events out.
class CliSession {
public:
    // `extra_args` follow "--sidecar" (such as "--telegram"); `env` is added to the program's.
    explicit CliSession(const std::filesystem::path& data_dir, std::vector<std::string> extra_args = {},
                        std::vector<std::pair<std::string, std::string>> env = {}) {
        const char* binary_dir = std::getenv("HALVO_BINARY_DIR");
        ProcessSpec spec;
        spec.program = std::filesystem::path(binary_dir ? binary_dir : ".") / "bin" / "halvo-cli";
        spec.args = {"--data-dir", data_dir.string(), "--sidecar"};
        for (auto& arg : extra_args) spec.args.push_back(std::move(arg));
        for (auto& [name, value] : env) spec.env_overrides[name] = std::move(value);
        spec.stdin_mode = spec.stdout_mode = spec.stderr_mode = Stdio::Pipe;
        auto started = Process::spawn(spec);
        // A failed spawn throws because there is no session to use. The wait below only records a
        // test failure, and the object is still built.
        if (!started.ok()) throw std::runtime_error(started.error().to_string());
        m_process.emplace(std::move(started).release_value());
        EXPECT_TRUE(wait_event([](const std::string& name, const std::string& payload) {
            return name == "sidecar_status" && payload.find(R"("state":"running")") != std::string::npos;
        }));
    }
    // Input is closed before waiting, because a program that still has an open input may go on
    // waiting for commands. If the constructor throws, this never runs, so m_process is set here.
    ~CliSession() {
        m_process->close_stdin();
        (void)m_process->wait();
    }

    // The answer line of one command: "ok JSON" or "error TEXT".
    std::string call(const std::string& command, const json& args) {
        // dump() without an indent escapes newlines inside strings, so the command stays on one
        // line and the final newline ends it.
        EXPECT_TRUE(m_process->write_stdin(command + " " + args.dump() + "\n").ok());
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (!pump()) break;
            // Answers carry no id and are paired with commands by order alone, so the oldest one
            // is taken.
            if (!m_answers.empty()) {
                std::string out = m_answers.front();
                m_answers.erase(m_answers.begin());
                return out;
            }
        }
        return "no answer";
    }
    json call_ok(const std::string& command, const json& args) {
        std::string line = call(command, args);
        EXPECT_TRUE(line.starts_with("ok ")) << line;
        return line.starts_with("ok ") ? json::parse(line.substr(3)) : json();
    }

    // The sidecar lines passed on as `sidecar_message`, parsed, in order.
    std::vector<json> sidecar_messages() const {
        std::vector<json> out;
        // The payload is a JSON string whose text is JSON again: the first parse gives the string,
        // the second the message object.
        for (const auto& [name, payload] : m_events)
            if (name == "sidecar_message") out.push_back(json::parse(json::parse(payload).get<std::string>()));
        return out;
    }

    // Waits (bounded) until an event satisfies `ready`, the events before it included.
    bool wait_event(const std::function<bool(const std::string&, const std::string&)>& ready) {
        // Kept outside the loop so each event is tested once. An index stays valid when pump()
        // makes m_events grow, where an iterator might not.
        size_t seen = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            for (; seen < m_events.size(); ++seen)
                if (ready(m_events[seen].first, m_events[seen].second)) return true;
            if (!pump()) return false;
        }
        return false;
    }
    bool wait_message(const std::function<bool(const json&)>& ready) {
        return wait_event([&](const std::string& name, const std::string& payload) {
            return name == "sidecar_message" && ready(json::parse(json::parse(payload).get<std::string>()));
        });
    }
    // True for a run that failed or needs a login as well as for one that succeeded; a caller that
    // cares must look at the message type.
    bool wait_run_end(const std::string& run_id) {
        return wait_message([&](const json& line) {
            std::string type = line.value("type", "");
            return line.value("runId", "") == run_id && (type == "done" || type == "error" || type == "auth_required");
        });
    }

private:
    // Reads one more output line; false when the program ended.
    bool pump() {
        auto event = m_process->next_event(std::chrono::milliseconds(1000));
        if (!event.ok()) return false;
        // Nothing arrived in time, but the program still runs: true lets the caller go on until
        // its own deadline.
        if (!*event) return true;
        const auto& e = **event;
        if (e.kind == ProcessEvent::Kind::Exited) return false;
        std::string line = e.line;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (e.kind == ProcessEvent::Kind::StdoutLine) {
            m_answers.push_back(line);
        } else if (line.starts_with("event ")) {
            // For "event sidecar_status {...}" the search starts after the six characters of
            // "event " and finds the space at 20, so the name is the 14 characters from 6 and the
            // payload starts at 21.
            size_t space = line.find(' ', 6);
            m_events.emplace_back(line.substr(6, space - 6), line.substr(space + 1));
        } else {
            m_log += line + "\n";
        }
        return true;
    }

    std::optional<Process> m_process;
    std::vector<std::string> m_answers;
    std::vector<std::pair<std::string, std::string>> m_events;
    std::string m_log;

public:
    // What the program and the sidecar wrote to standard error besides events.
    const std::string& log() const { return m_log; }
};

// Joins the text pieces of one run in order. A line with this runId must have a "type", and an
// agent_message its "data", because operator[] on a const json needs the key to exist.
inline std::string text_of(const std::vector<json>& lines, const std::string& run_id) {
    std::string text;
    for (const auto& line : lines)
        if (line.value("runId", "") == run_id && line["type"] == "agent_message" && line["data"]["type"] == "text")
            text += line["data"]["text"];
    return text;
}

}  // namespace halvo::testing
