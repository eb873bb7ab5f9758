/*
 * Walks a conversation from its newest turn backwards to cut it to a budget, and separately
 * rewrites assistant replies in place.
 */
#include "runs/history_budget.h"

#include <algorithm>

#include "core/utf8.h"
#include "response_compression/response_compression.h"
#include "runs/run_helpers.h"

namespace halvo {

std::vector<HistoryTurn> apply_history_budget(std::vector<HistoryTurn> history, uint64_t max_turns, uint64_t max_chars) {
    std::vector<HistoryTurn> kept;
    if (max_turns == 0 || max_chars == 0) return kept;
    uint64_t chars = 0;
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
        if (kept.size() >= max_turns) break;
        chars += utf8_char_count(it->content);
        // With max_chars 10 and lengths 3, 6, 5 from oldest to newest, the 5 is kept, 5 + 6 = 11
        // ends the walk, and the 3 is never reached.
        if (!kept.empty() && chars > max_chars) break;
        kept.push_back(std::move(*it));
    }
    std::reverse(kept.begin(), kept.end());
    return kept;
}

std::vector<HistoryTurn> compress_history_replies(std::vector<HistoryTurn> history) {
    for (auto& turn : history)
        if (turn.role == "assistant") turn.content = compress_assistant_reply(turn.content);
    return history;
}

}  // namespace halvo
