#include "attachment_sync/index_digest.h"

#include <cstring>

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace halvo {

IndexDigest index_digest(std::string_view bytes) {
    // Fetched once: the one-shot SHA256() looks the algorithm up, under a lock, at every call.
    static EVP_MD* const k_sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    IndexDigest digest{};
    unsigned int length = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    if (!k_sha256 || !EVP_Digest(data, bytes.size(), digest.data(), &length, k_sha256, nullptr))
        SHA256(data, bytes.size(), digest.data());
    return digest;
}

void IndexSetDigest::add(const IndexDigest& element) {
    for (size_t lane = 0; lane < sum.size(); ++lane) {
        uint64_t value = 0;
        std::memcpy(&value, element.data() + lane * sizeof value, sizeof value);
        sum[lane] += value;
    }
    ++count;
}

}  // namespace halvo
