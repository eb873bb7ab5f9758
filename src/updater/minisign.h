// Checking minisign signatures (Ed25519): the public key and signature files as minisign writes
// them, the prehashed form ("ED", BLAKE2b-512 of the data, minisign's default) and the legacy
// form ("Ed", the data itself), and the signature over the trusted comment.
//
// Threads: plain functions, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace halvo {

struct MinisignPublicKey {
    std::array<uint8_t, 8> key_id{};
    std::array<uint8_t, 32> key{};
};

// Standard base64 (padding optional, no line breaks inside). Error: "invalid base64".
Result<std::string> decode_base64(std::string_view text);

// `text` is the public-key file ("untrusted comment: ..." then the key line) or its key line
// alone. Errors: "invalid public key: {why}".
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// Checks `signature_file` (the four lines minisign writes) over `data` with `key`. Success: the
// trusted comment (the text after "trusted comment: "). Errors: "invalid signature file: {why}",
// "the signature was made with another key", "the signature does not match the data",
// "the signature of the trusted comment does not match".
Result<std::string> verify_minisign(std::string_view data, std::string_view signature_file, const MinisignPublicKey& key);

}  // namespace halvo
