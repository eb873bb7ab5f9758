// Digests that stand for index values when the store synchronisation compares the tables with the
// store: a large index holds hundreds of megabytes of text and hundreds of thousands of segment
// rows, which need not be held in memory only to learn that they did not change.
//
// Plain values and pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace halvo {

// SHA-256 of the bytes.
using IndexDigest = std::array<unsigned char, 32>;
IndexDigest index_digest(std::string_view bytes);

// A digest of a set of distinct elements, whatever the order they are added in: the elements'
// digests added lane by lane, and their count. Equal sets give equal values; different ones differ
// unless SHA-256 values are chosen to cancel out.
struct IndexSetDigest {
    std::array<uint64_t, 4> sum{};
    uint64_t count = 0;

    void add(const IndexDigest& element);
    bool operator==(const IndexSetDigest&) const = default;
};

}  // namespace halvo
