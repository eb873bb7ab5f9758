/*
 * One mutex covers building, writing and flushing a line, so lines from several threads stay whole
 * and arrive at once. write_if() and locked() run the caller's function under that mutex, and
 * close() makes later events answer false. log_dev() stands apart, on standard error without the
 * mutex.
 */
#include "line_writer.h"

namespace halvo::sidecar {

void LineWriter::write_ready() {
    std::lock_guard lock(m_mutex);
    std::fputs("SIDECAR_READY\n", m_out);
    std::fflush(m_out);
}

bool LineWriter::write(const nlohmann::json& event) {
    std::lock_guard lock(m_mutex);
    if (m_closed) return false;
    write_locked(event);
    return true;
}

bool LineWriter::write_if(const nlohmann::json& event, const std::function<bool()>& allowed) {
    std::lock_guard lock(m_mutex);
    // `allowed` runs with the mutex held, which is not recursive, so it must not call the writer.
    if (m_closed || !allowed()) return false;
    write_locked(event);
    return true;
}

void LineWriter::locked(const std::function<void()>& fn) {
    std::lock_guard lock(m_mutex);
    fn();
}

void LineWriter::close() {
    std::lock_guard lock(m_mutex);
    m_closed = true;
    std::fflush(m_out);
}

void LineWriter::write_locked(const nlohmann::json& event) {
    std::string line = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), m_out);
    std::fflush(m_out);
}

void log_dev(std::string_view text) {
    std::string line = "[halvo-dev] ";
    // One diagnostic, one line, whatever the text holds.
    for (char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace halvo::sidecar
