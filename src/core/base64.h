// Decoding standard base64 (RFC 4648 section 4 alphabet), shared by the encrypted secrets file
// and the update signatures, which differ only in what they accept around the digits.
// Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace halvo {

// What the bits after the last whole byte may hold.
enum class Base64LeftoverBits {
    Zero,  // each text has exactly one decoding
    Any,
};

// Decodes base64 digits with no padding and no line breaks. Error: "invalid base64" for a
// character outside the alphabet, a length that leaves a single digit, or (with
// Base64LeftoverBits::Zero) leftover bits that are not zero.
Result<std::string> decode_base64_digits(std::string_view text, Base64LeftoverBits leftover);

}  // namespace halvo
