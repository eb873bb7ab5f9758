/*
 * Makes sure a command's call is answered once, through a state that the copies of a reply share.
 */
#include "platform/invoke.h"

#include <atomic>

namespace halvo {

struct InvokeReply::State {
    explicit State(Deliver d) : deliver(std::move(d)) {}
    ~State() {
        // Runs when the last copy of the reply is gone.
        if (!answered.exchange(true)) deliver(false, "command ended without an answer");
    }
    Deliver deliver;
    std::atomic<bool> answered{false};
};

InvokeReply::InvokeReply(Deliver deliver) : m_state(std::make_shared<State>(std::move(deliver))) {}

void InvokeReply::resolve(std::string json) const {
    // The exchange returns the old value, so of two racing threads only one sees false and
    // delivers.
    if (!m_state->answered.exchange(true)) m_state->deliver(true, std::move(json));
}

void InvokeReply::reject(std::string error) const {
    if (!m_state->answered.exchange(true)) m_state->deliver(false, std::move(error));
}

std::string command_not_found_text(const std::string& command) { return "Command " + command + " not found"; }

}  // namespace halvo
