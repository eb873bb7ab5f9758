#include "attachment_sync/index_digest.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace halvo {
namespace {

// Texts that differ in one bit anywhere, in their length alone, or only in trailing zero bytes
// (the padding of the last block) all get different digests; the same text always the same one.
TEST(IndexDigest, EveryByteAndTheLengthCount) {
    std::set<std::string> texts;
    for (size_t length = 0; length <= 48; ++length) {
        const std::string base(length, 'a');
        texts.insert(base);
        texts.insert(std::string(length, '\0'));
        for (size_t at = 0; at < length; ++at) {
            for (int bit : {0, 7}) {
                std::string flipped = base;
                flipped[at] = static_cast<char>(flipped[at] ^ (1 << bit));
                texts.insert(flipped);
            }
        }
    }
    std::set<IndexDigest> seen;
    for (const auto& text : texts) {
        EXPECT_EQ(index_digest(text), index_digest(std::string(text)));
        EXPECT_TRUE(seen.insert(index_digest(text)).second) << "repeated digest for a text of " << text.size() << " bytes";
    }
}

TEST(IndexDigest, SetsCompareWhateverTheOrder) {
    const std::vector<std::string> elements = {"a:1", "a:2", "a:10", "b:1"};
    IndexSetDigest forward, backward, fewer, other;
    for (const auto& e : elements) forward.add(index_digest(e));
    for (auto it = elements.rbegin(); it != elements.rend(); ++it) backward.add(index_digest(*it));
    for (size_t i = 1; i < elements.size(); ++i) fewer.add(index_digest(elements[i]));
    for (const auto& e : elements) other.add(index_digest(e == "a:10" ? "a:11" : e));
    EXPECT_EQ(forward, backward);
    EXPECT_NE(forward, fewer);
    EXPECT_NE(forward, other);
    EXPECT_EQ(IndexSetDigest{}, IndexSetDigest{});
}

}  // namespace
}  // namespace halvo
