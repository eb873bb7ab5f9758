// A reader of server-sent events (the text/event-stream format) fed with bytes as they arrive.
//
// Pieces may split anywhere, inside a line or a UTF-8 sequence: a line is handled only once its
// line end has arrived. Lines end with LF, CRLF or CR. An event is dispatched at a blank line:
// its `data` lines joined with LF, its last `event` name ("message" when none was given). Comment
// lines (starting with ':') and unknown fields are skipped; a single space after the field's colon
// is not part of the value. An event with no data line is not dispatched.
//
// With a size limit, a line or an event's data that grows past it stops the reader (feed() and
// finish() answer false, too_long() true) before more of it is held: a server that never ends a
// line cannot grow us without end.
//
// Thread safety: one reader per stream, used by one thread at a time.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace halvo {

struct SseEvent {
    std::string event = "message";
    std::string data;
};

class SseReader {
public:
    // Answers false to stop: the rest of the current piece is not read, and feed() answers false.
    using Handler = std::function<bool(const SseEvent&)>;

    // `max_event_bytes` 0: no limit.
    explicit SseReader(Handler handler, size_t max_event_bytes = 0)
        : m_handler(std::move(handler)), m_max_event_bytes(max_event_bytes) {}

    // Reads one piece of the stream. Answers false once the handler asked to stop.
    bool feed(std::string_view bytes);

    // At the end of the stream: dispatches an event whose last line had no line end or no blank
    // line after it, as many servers end their stream that way. Answers as feed().
    bool finish();

    // True once a line or an event's data passed the size limit.
    bool too_long() const { return m_too_long; }

private:
    bool over_limit(size_t bytes);
    bool take_line(std::string_view line);
    bool dispatch();

    Handler m_handler;
    size_t m_max_event_bytes;
    bool m_too_long = false;
    std::string m_line;  // bytes of the line not ended yet
    bool m_last_was_cr = false;
    bool m_has_data = false;
    SseEvent m_event;
    bool m_stopped = false;
};

}  // namespace halvo
