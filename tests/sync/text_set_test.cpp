// The set of block ids an inserting run keeps: answers stay right across its table's growth and
// its chunks' ends, and it keeps copies rather than the caller's bytes.
#include "sync/text_set.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace halvo {
namespace {

TEST(TextSet, TellsApartTextsThatDifferLittle) {
    const std::string long_text(3 << 20, 'x');  // longer than a chunk
    const std::vector<std::string> held = {"", "a", "ab", std::string("a\0b", 3), "0123456789abcdef",
                                           "0123456789abcdeF", long_text};
    const std::vector<std::string> absent = {"b", "ba", std::string("a\0", 2), "0123456789abcde",
                                             "0123456789abcdef0", long_text + "x", long_text.substr(1)};
    TextSet set;
    for (const auto& text : held) EXPECT_TRUE(set.insert(text)) << text.size();
    for (const auto& text : held) {
        SCOPED_TRACE(text.size() < 32 ? text : "long text");
        EXPECT_TRUE(set.contains(text));
        EXPECT_FALSE(set.insert(text));
    }
    for (const auto& text : absent) {
        SCOPED_TRACE(text.size() < 32 ? text : "long text");
        EXPECT_FALSE(set.contains(text));
    }
    EXPECT_EQ(set.size(), held.size());
}

TEST(TextSet, KeepsEveryTextThroughGrowthAsCopies) {
    TextSet set;
    EXPECT_FALSE(set.contains("anything"));
    std::string buffer;
    const size_t count = 150000;  // a few table doublings and several chunks of ids
    for (size_t i = 0; i < count; ++i) {
        buffer = "block-id-" + std::to_string(i * 7919);
        ASSERT_TRUE(set.insert(buffer)) << buffer;
        // The caller's buffer is reused: the set must not point into it.
        buffer.assign(buffer.size(), '?');
    }
    EXPECT_EQ(set.size(), count);
    for (size_t i = 0; i < count; ++i) {
        const std::string id = "block-id-" + std::to_string(i * 7919);
        ASSERT_TRUE(set.contains(id)) << id;
        ASSERT_FALSE(set.contains(id + "x")) << id;
    }
    EXPECT_FALSE(set.contains("block-id-1"));
    EXPECT_FALSE(set.contains(std::string(buffer.size(), '?')));
}

}  // namespace
}  // namespace halvo
