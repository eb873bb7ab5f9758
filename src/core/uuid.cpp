#include "core/uuid.h"

#include <array>
#include <cstdlib>
#include <openssl/rand.h>

#include "core/sha256.h"

namespace halvo {

std::string uuid_v4() {
    std::array<unsigned char, 16> b{};
    if (RAND_bytes(b.data(), int(b.size())) != 1) std::abort();  // no entropy is not survivable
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
