#include "core/sha256.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace halvo {

std::string hex_lower(std::string_view bytes) {
    static constexpr char k_digits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '\0');
    char* next = out.data();
    for (unsigned char b : bytes) {
        *next++ = k_digits[b >> 4];
        *next++ = k_digits[b & 0xF];
    }
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    // The algorithm is fetched once: the one-shot SHA256() looks it up (under a lock) on every call,
    // which costs as much as hashing a short text.
    static EVP_MD* const k_sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!k_sha256 || !EVP_Digest(bytes.data(), bytes.size(), digest, &length, k_sha256, nullptr)) {
        SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
        length = SHA256_DIGEST_LENGTH;
    }
    return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace halvo
