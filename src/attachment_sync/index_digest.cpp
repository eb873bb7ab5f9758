#include "attachment_sync/index_digest.h"

#include <cstring>
#include <random>

namespace halvo {

namespace {

struct DigestKey {
    uint64_t k[4];
};

const DigestKey& digest_key() {
    static const DigestKey key = [] {
        std::random_device device;
        DigestKey drawn{};
        for (auto& word : drawn.k) {
            // Odd, with both halves set, so no multiplier is ever small.
            word = (uint64_t(device()) << 32 | device()) | 0x8000000100000001ULL;
        }
        return drawn;
    }();
    return key;
}

// The 128-bit product folded to 64 bits.
uint64_t mix(uint64_t a, uint64_t b) {
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

uint64_t word_at(const unsigned char* p) {
    uint64_t value = 0;
    std::memcpy(&value, p, sizeof value);
    return value;
}

}  // namespace

IndexDigest index_digest(std::string_view bytes) {
    const uint64_t* k = digest_key().k;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t left = bytes.size();
    uint64_t a = k[0] ^ bytes.size(), b = k[1] + bytes.size();
    for (; left >= 16; p += 16, left -= 16) {
        const uint64_t x = word_at(p), y = word_at(p + 8);
        a = mix(x ^ k[0], y ^ k[1] ^ a);
        b = mix(y ^ k[2] ^ b, x ^ k[3]) + a;
    }
    // The tail, zero-padded: the length taken in at the start tells padding from zeros.
    unsigned char tail[16] = {};
    std::memcpy(tail, p, left);
    const uint64_t x = word_at(tail), y = word_at(tail + 8);
    a = mix(x ^ k[0], y ^ k[1] ^ a);
    b = mix(y ^ k[2] ^ b, x ^ k[3]) + a;
    return {mix(a ^ k[2], b ^ k[3]), mix(b ^ k[0], a ^ k[1] ^ bytes.size())};
}

void IndexSetDigest::add(const IndexDigest& element) {
    sum[0] += element[0];
    sum[1] += element[1];
    ++count;
}

}  // namespace halvo
