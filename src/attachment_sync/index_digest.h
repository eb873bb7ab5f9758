// Digests that stand for index values when the store synchronisation compares the tables with the
// store: a large index holds hundreds of megabytes of text and hundreds of thousands of segment
// rows, which need not be held in memory only to learn that they did not change.
//
// A digest is 128 bits of a keyed multiply-mix hash, not a cryptographic one: the key is drawn at
// random once per process, so digests are only ever compared within one process (never stored),
// and no file can be crafted to collide with what the tables hold. Plain values and pure
// functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace halvo {

using IndexDigest = std::array<uint64_t, 2>;
IndexDigest index_digest(std::string_view bytes);

// A digest of a set of distinct elements, whatever the order they are added in: the elements'
// digests added lane by lane, and their count.
struct IndexSetDigest {
    std::array<uint64_t, 2> sum{};
    uint64_t count = 0;

    void add(const IndexDigest& element);
    bool operator==(const IndexSetDigest&) const = default;
};

}  // namespace halvo
