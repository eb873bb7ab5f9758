// Content hashes: SHA-256 as 64 lowercase hexadecimal characters, high nibble first.
#pragma once

#include <string>
#include <string_view>

namespace halvo {

// Cannot fail.
std::string sha256_hex(std::string_view bytes);

// Lowercase hexadecimal of raw bytes, two characters per byte.
std::string hex_lower(std::string_view bytes);

}  // namespace halvo
