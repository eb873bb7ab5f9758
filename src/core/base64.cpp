/*
 * Decodes by shifting six bits per digit into a buffer and taking a byte out whenever eight bits
 * are waiting.
 */
#include "core/base64.h"

#include <cstdint>

namespace halvo {

namespace {

// Gives -1 for anything outside the alphabet, '=' included.
int digit_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

Result<std::string> decode_base64_digits(std::string_view text, Base64LeftoverBits leftover) {
    if (text.size() % 4 == 1) return Error("invalid base64");
    std::string out;
    out.reserve(text.size() * 3 / 4);
    uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        const int value = digit_value(c);
        if (value < 0) return Error("invalid base64");
        buffer = (buffer << 6) | static_cast<uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    // "TWE" and "TWF" both hold "Ma" plus two spare bits, 00 and 01: Zero accepts only the first,
    // Any accepts both.
    if (leftover == Base64LeftoverBits::Zero && bits > 0 && (buffer & ((1u << bits) - 1)) != 0)
        return Error("invalid base64");
    return out;
}

}  // namespace halvo
