// One page call as the shell hands it to the dispatcher: the command name, the payload and the
// channel that answers the call.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

namespace halvo {

class AppHandle;

// The payload of a call: JSON text (normally an object of camelCase arguments) or raw bytes.
// The text is parsed by the argument readers, which keep repeated keys so records can refuse them.
struct Payload {
    enum class Kind { Json, Bytes };
    Kind kind = Kind::Json;
    std::string data;

    static Payload json(std::string text) { return {Kind::Json, std::move(text)}; }
    static Payload bytes(std::string raw) { return {Kind::Bytes, std::move(raw)}; }
};

// What a call is answered with: a JSON text that resolves it, or an error text that rejects it.
struct Answer {
    enum class Kind { Resolve, Reject };
    Answer() = default;
    Answer(Kind kind, std::string text, std::string cause = {})
        : kind(kind), text(std::move(text)), cause(std::move(cause)) {}

    Kind kind = Kind::Resolve;
    std::string text;  // compact JSON for Resolve; the error text (not JSON-quoted) for Reject
    // Reject only: the error's whole chain ("fetching ACP registry: Couldn't connect to server")
    // when it says more than `text`, else empty. For a person reading a terminal; pages get `text`.
    std::string cause;

    // The answer is kind and text; the cause only explains it.
    bool operator==(const Answer& other) const { return kind == other.kind && text == other.text; }
};

// Answers one call exactly once. The sink is whatever reaches the caller: the shell's reply to
// the web view, the command-line tool's output, a test's record. Copies share one answered flag,
// so a copy kept by a task and one kept elsewhere still answer once between them; every answer
// after the first is dropped. Any thread may answer; the sink runs on the answering thread.
class Reply {
public:
    using Sink = std::function<void(Answer)>;

    Reply() = default;
    explicit Reply(Sink sink);

    // Resolve with a JSON value (written compactly) or with JSON text that is already compact.
    bool resolve(const nlohmann::json& value);
    bool resolve(const nlohmann::ordered_json& value);
    bool resolve_text(std::string json_text);
    // Reject with an error text; the sink receives the text itself, the shell quotes it as JSON.
    // `cause`: see Answer::cause.
    bool reject(std::string error_text, std::string cause = {});

    // True once one of the calls above has delivered an answer.
    bool answered() const;

private:
    bool deliver(Answer answer);

    struct Shared;
    std::shared_ptr<Shared> m_shared;
};

struct Invocation {
    std::string command;
    Payload payload;
    Reply reply;
    // The running application: managed state, emit helper, tasks and hooks. Tasks keep a copy.
    std::shared_ptr<AppHandle> app;
};

}  // namespace halvo
