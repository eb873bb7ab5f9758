/*
 * Funnels each way of answering a call into deliver, where one atomic flag shared by all copies of
 * a Reply lets the first answer through.
 */
#include "commands/invocation.h"

#include <atomic>

#include "core/json_reader.h"

namespace halvo {

struct Reply::Shared {
    Sink sink;
    std::atomic<bool> answered{false};
};

Reply::Reply(Sink sink) : m_shared(std::make_shared<Shared>()) { m_shared->sink = std::move(sink); }

bool Reply::resolve(const nlohmann::json& value) { return resolve_text(dump_compact(value)); }

bool Reply::resolve(const nlohmann::ordered_json& value) { return resolve_text(dump_compact(value)); }

bool Reply::resolve_text(std::string json_text) { return deliver({Answer::Kind::Resolve, std::move(json_text)}); }

bool Reply::reject(std::string error_text, std::string cause) {
    return deliver({Answer::Kind::Reject, std::move(error_text), std::move(cause)});
}

bool Reply::answered() const { return m_shared && m_shared->answered.load(); }

bool Reply::deliver(Answer answer) {
    // exchange sets the flag and reads its old value in one step, so of two racing threads only
    // one sees false. The flag is set before the sink runs: an answer given from inside the sink
    // is dropped. A default-made Reply has no shared part and returns false.
    if (!m_shared || m_shared->answered.exchange(true)) return false;
    if (m_shared->sink) m_shared->sink(std::move(answer));
    return true;
}

}  // namespace halvo
