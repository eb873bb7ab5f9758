// The seam between the page bridge and the command dispatcher.
//
// A page calls invoke(name, args). The shell hands the call to the InvokeHandler on a worker
// thread (never the main thread) with the command name, the arguments as JSON text and an
// InvokeReply. The handler answers exactly once, from any thread, at any later time: resolve with
// the result's JSON text, or reject with the error text the page's promise rejects with. The shell
// carries the answer back to the page on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace halvo {

struct InvokeRequest {
    std::string command;       // "get_config"
    std::string payload_json;  // the arguments object as JSON text ("{}" when the page gave none)
    std::string window_label;  // the window whose page sent the call
};

class InvokeReply {
public:
    using Deliver = std::function<void(bool ok, std::string text)>;
    explicit InvokeReply(Deliver deliver);

    // The first answer wins; later ones are ignored. A reply dropped unanswered rejects the call
    // with "command ended without an answer".
    void resolve(std::string json) const;
    void reject(std::string error) const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

using InvokeHandler = std::function<void(InvokeRequest request, InvokeReply reply)>;

// The answer for a name no handler knows.
std::string command_not_found_text(const std::string& command);

// Pushes named events to the pages: the payload is JSON text, handed to every `listen` handler of
// that event name as event.payload. Any thread; delivery happens on the main thread, to pages of
// the application's own origin only. A page that is not loaded yet misses the event.
class EventSink {
public:
    virtual ~EventSink() = default;
    // To every window.
    virtual void emit(const std::string& event, std::string payload_json) = 0;
    // To the window with this label only.
    virtual void emit_to(const std::string& window_label, const std::string& event, std::string payload_json) = 0;
};

}  // namespace halvo
