/*
 * Checks which past turns survive a limit on turns and characters, and which of them have their
 * text compressed. The budget cases build turns from a list of sizes and compare the surviving
 * indexes, so a failure shows directly which turns were kept.
 */
#include "runs/history_budget.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "response_compression/response_compression.h"

namespace halvo {
namespace {

// Turns of the given sizes, oldest first, alternating user and assistant; content "<i>:" padded.
std::vector<HistoryTurn> turns_of(const std::vector<size_t>& sizes) {
    std::vector<HistoryTurn> turns;
    for (size_t i = 0; i < sizes.size(); ++i) {
        std::string content = std::to_string(i) + ":";
        // The size includes the prefix and must be at least as long as it, since resize would
        // otherwise cut off the colon that kept_ids looks for.
        content.resize(sizes[i], 'a');
        turns.push_back({i % 2 ? "assistant" : "user", content});
    }
    return turns;
}

// Index prefixes of the kept turns.
std::vector<std::string> kept_ids(const std::vector<HistoryTurn>& turns) {
    std::vector<std::string> ids;
    for (const auto& t : turns) ids.push_back(t.content.substr(0, t.content.find(':')));
    return ids;
}

// Turns are taken from the newest backwards and returned oldest first. With sizes 100, 9000, 100,
// 100 and 8000 characters, the last two use 200; the 9000 does not fit and ends the walk, so turn
// 0 is dropped although it would fit. The newest turn is kept even when it alone exceeds a budget
// above zero.
TEST(HistoryBudget, Cases) {
    struct Case {
        const char* name;
        std::vector<size_t> sizes;
        uint64_t turns, chars;
        std::vector<std::string> kept;
    };
    const Case cases[] = {
        {"newest turn alone over the budget", {100, 200, 15000}, 6, 12000, {"2"}},
        {"an older long turn stops the walk", {100, 9000, 100, 100}, 4, 8000, {"2", "3"}},
        {"turn budget", {10, 10, 10, 10, 10}, 2, 8000, {"3", "4"}},
        {"exactly at the character budget", {50, 50}, 4, 100, {"0", "1"}},
        {"one over the character budget", {51, 50}, 4, 100, {"1"}},
        {"no turns allowed", {10, 10}, 0, 8000, {}},
        {"no characters allowed", {10, 10}, 4, 0, {}},
        {"empty history", {}, 4, 8000, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kept_ids(apply_history_budget(turns_of(c.sizes), c.turns, c.chars)), c.kept);
    }
}

TEST(HistoryBudget, CountsCharactersNotBytes) {
    // Two turns of 3 characters each, 6 bytes each: both fit a budget of 6 characters.
    std::vector<HistoryTurn> turns = {{"user", "\xC3\xA9\xC3\xA9\xC3\xA9"}, {"assistant", "\xC3\xA9\xC3\xA9\xC3\xA9"}};
    EXPECT_EQ(apply_history_budget(turns, 4, 6).size(), 2u);
    EXPECT_EQ(apply_history_budget(turns, 4, 5).size(), 1u);
}

// The role is matched exactly: "Assistant" with a capital is left as it is, like a user turn.
// Order and number of turns stay the same.
TEST(CompressHistoryReplies, OnlyAssistantTurns) {
    const std::string reply = "Certainly! Here is the answer.\nIn order to fix it, restart.";
    ASSERT_NE(compress_assistant_reply(reply), reply);  // the fixture must be something compression changes
    std::vector<HistoryTurn> turns = {{"user", reply}, {"assistant", reply}, {"Assistant", reply}};
    auto out = compress_history_replies(turns);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], turns[0]);
    EXPECT_EQ(out[1].content, compress_assistant_reply(reply));
    EXPECT_EQ(out[1].role, "assistant");
    EXPECT_EQ(out[2], turns[2]);
}

}  // namespace
}  // namespace halvo
