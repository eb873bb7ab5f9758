// The history a run sends: the caller's earlier turns cut to the policy's budget of turns and
// characters, newest first, and optionally with the assistant's replies compressed.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace halvo {

// One earlier turn of a conversation; histories are oldest first.
struct HistoryTurn {
    std::string role;  // "user" or "assistant"
    std::string content;

    bool operator==(const HistoryTurn&) const = default;
};

// The newest turns that fit both budgets, oldest first; none when either budget is 0. The newest
// turn is always kept, even alone over the character budget; the first older turn that does not
// fit ends the walk, so no older, shorter turn is taken in its place. Characters are Unicode
// scalar values of the contents.
std::vector<HistoryTurn> apply_history_budget(std::vector<HistoryTurn> history, uint64_t max_turns, uint64_t max_chars);

// The same turns, each "assistant" turn's content passed through compress_assistant_reply.
std::vector<HistoryTurn> compress_history_replies(std::vector<HistoryTurn> history);

}  // namespace halvo
