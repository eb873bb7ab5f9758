// Which items of a list stay as written when a list is set, and what a flow value is replaced with.
#include "notes/front_matter_flow.h"

#include <gtest/gtest.h>

namespace halvo {
namespace {

using nlohmann::json;

// The matches as text: the index of the held item each wanted item keeps, "+" for a new one.
std::string matches(const json& held, const json& wanted) {
    std::string out;
    for (const auto& m : matched_items(held, wanted)) out += m ? std::to_string(*m) : std::string("+");
    return out;
}

TEST(FrontMatterFlowTest, ItemsThatStayAreTheMostInOrder) {
    struct Case {
        json held;
        json wanted;
        const char* want;
    };
    const Case cases[] = {
        {json::array({"a", "b"}), json::array({"a", "b", "c"}), "01+"},
        {json::array({"a", "b"}), json::array({"c", "a", "b"}), "+01"},
        {json::array({"a", "b", "c"}), json::array({"a", "c"}), "02"},
        {json::array({"a", "b", "c", "d"}), json::array({"d", "b", "x", "c"}), "+1+2"},
        {json::array({"b", "a"}), json::array({"a", "b"}), "1+"},
        {json::array({1, "1"}), json::array({"1", 1}), "1+"},
        {json::array(), json::array({"a"}), "+"},
        {json::array({"a"}), json::array(), ""},
        {json::array({"a", "a"}), json::array({"a", "a", "a"}), "01+"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.held.dump() + " -> " + c.wanted.dump());
        EXPECT_EQ(matches(c.held, c.wanted), c.want);
    }
}

// Lists whose changed middles pass k_max_matched_cells keep only the items they start and end
// with; one at the limit is matched in full.
TEST(FrontMatterFlowTest, LongListsPastTheLimitKeepTheirEnds) {
    const auto list = [](size_t count, const char* prefix) {
        json out = json::array();
        for (size_t i = 0; i < count; ++i) out.push_back(prefix + std::to_string(i));
        return out;
    };
    // Middles of 1024 x 1024 (at the limit) and 1025 x 1024 (past it), between a kept first and last
    // item; the wanted middle holds one held item among new ones.
    for (size_t rows : {size_t(1024), size_t(1025)}) {
        SCOPED_TRACE(rows);
        json held = list(rows, "old");
        json wanted = list(1024, "new");
        wanted[500] = held[7];
        held.insert(held.begin(), "first");
        held.push_back("last");
        wanted.insert(wanted.begin(), "first");
        wanted.push_back("last");
        const auto matched = matched_items(held, wanted);
        ASSERT_EQ(matched.size(), wanted.size());
        EXPECT_EQ(matched.front(), 0u);
        EXPECT_EQ(matched.back(), held.size() - 1);
        if (rows * 1024 <= k_max_matched_cells) {
            EXPECT_EQ(matched[501], 8u);
        } else {
            EXPECT_FALSE(matched[501]);
        }
    }
}

}  // namespace
}  // namespace halvo
