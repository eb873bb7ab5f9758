/*
 * Cuts a byte stream into lines, gathers their fields into one event and hands it to the handler
 * at a blank line. feed() passes each finished line to take_line(), which fills m_event or calls
 * dispatch(); an unfinished tail waits in m_line for the next piece. finish() pushes the leftovers
 * through the same path. A refusal by the handler or a passed limit sets m_stopped, and later
 * calls then answer false.
 */
#include "http/sse_reader.h"

namespace halvo {

bool SseReader::feed(std::string_view bytes) {
    if (m_stopped) return false;
    size_t start = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        char c = bytes[i];
        if (c != '\n' && c != '\r') {
            m_last_was_cr = false;
            continue;
        }
        // The LF of a CRLF whose CR ended the previous piece ends no second line.
        bool lf_after_cr = c == '\n' && m_last_was_cr && i == start && m_line.empty();
        m_last_was_cr = c == '\r';
        if (lf_after_cr) {
            start = i + 1;
            continue;
        }
        if (over_limit(m_line.size() + (i - start))) return false;
        m_line.append(bytes.substr(start, i - start));
        start = i + 1;
        // Clearing the flag matters: in "a\r\n\n" the second LF would otherwise be skipped as part
        // of the CRLF and the blank line lost.
        if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
            ++i;
            ++start;
            m_last_was_cr = false;
        }
        std::string line;
        line.swap(m_line);
        if (!take_line(line)) return false;
    }
    if (over_limit(m_line.size() + (bytes.size() - start))) return false;
    m_line.append(bytes.substr(start));
    return true;
}

bool SseReader::over_limit(size_t bytes) {
    // A size equal to the limit still passes.
    if (m_max_event_bytes == 0 || bytes <= m_max_event_bytes) return false;
    m_too_long = true;
    m_stopped = true;
    std::string().swap(m_line);  // let go of what was held, not only its length
    m_event = SseEvent{};
    return true;
}

bool SseReader::finish() {
    if (m_stopped) return false;
    if (!m_line.empty()) {
        std::string line;
        line.swap(m_line);
        if (!take_line(line)) return false;
    }
    return dispatch();
}

bool SseReader::take_line(std::string_view line) {
    if (line.empty()) return dispatch();
    if (line.front() == ':') return true;
    auto colon = line.find(':');
    std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "data") {
        // Counts the joining LF too: "ab" and then "cd" need 5 bytes.
        if (over_limit(m_event.data.size() + (m_has_data ? 1 : 0) + value.size())) return false;
        if (m_has_data) m_event.data += '\n';
        m_event.data.append(value);
        m_has_data = true;
    } else if (field == "event") {
        m_event.event = std::string(value);
    }
    return true;
}

bool SseReader::dispatch() {
    bool had_data = m_has_data;
    SseEvent event = std::move(m_event);
    m_event = SseEvent{};
    // Reset before the handler runs and also without data, so an event name never carries over to
    // the next event.
    m_has_data = false;
    if (!had_data) return true;
    if (!m_handler(event)) {
        m_stopped = true;
        return false;
    }
    return true;
}

}  // namespace halvo
