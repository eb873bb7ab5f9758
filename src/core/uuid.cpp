#include "core/uuid.h"

#include <array>
#include <stdexcept>
#include <openssl/rand.h>

#include "core/sha256.h"

namespace halvo {

std::string uuid_v4() {
    std::array<unsigned char, 16> b{};
    // OpenSSL fails here when its per-thread generator cannot be allocated (memory exhausted):
    // an exception lets the caller fail that one piece of work instead of the whole process.
    if (RAND_bytes(b.data(), int(b.size())) != 1) throw std::runtime_error("no random bytes available");
    b[6] = (b[6] & 0x0F) | 0x40;
    b[8] = (b[8] & 0x3F) | 0x80;
    std::string hex = hex_lower(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

std::string uuid_v4_hex16() {
    std::string u = uuid_v4();
    std::string out;
    for (char c : u)
        if (c != '-') out += c;
    return out.substr(0, 16);
}

}  // namespace halvo
