// The one writer of the sidecar's standard output. After the readiness line every line it writes
// is one compact JSON value; lines of several threads never interleave.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace halvo::sidecar {

class LineWriter {
public:
    // Writes to `out` (stdout in the program, a memory stream in tests). Not owned.
    explicit LineWriter(std::FILE* out) : m_out(out) {}

    void write_ready();

    // Writes `event` as one line. Invalid UTF-8 inside texts becomes U+FFFD, so a line is always
    // JSON. Answers false when the writer has been closed.
    bool write(const nlohmann::json& event);

    // Writes `event` only while `allowed()` answers true, deciding under the writer's lock, so a
    // state change made with `locked()` is ordered against every line.
    bool write_if(const nlohmann::json& event, const std::function<bool()>& allowed);

    // Runs `fn` under the writer's lock: nothing is written while it runs.
    void locked(const std::function<void()>& fn);

    // After this nothing more is written (the sidecar is ending).
    void close();

private:
    void write_locked(const nlohmann::json& event);

    std::mutex m_mutex;
    std::FILE* m_out;
    bool m_closed = false;
};

// A diagnostic line on standard error, "[halvo-dev] " and the text. Never give it a secret.
void log_dev(std::string_view text);

}  // namespace halvo::sidecar
