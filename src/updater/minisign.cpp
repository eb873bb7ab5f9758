/*
 * Checks that some data and a trusted comment were signed with a given minisign key. A caller
 * first turns the key text into a key, then passes it with the data and the signature file to the
 * check. That runs two Ed25519 verifications: one over the data or its hash, and one over the
 * first signature joined to the comment. The comment is handed back after both succeed, so its
 * text can be relied on as signed. No state is kept between calls.
 */
#include "updater/minisign.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/base64.h"
#include "core/handles.h"

namespace halvo {

namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Freer<EVP_MD_CTX_free>>;

constexpr std::string_view k_untrusted_prefix = "untrusted comment:";
constexpr std::string_view k_trusted_prefix = "trusted comment: ";

// The views point into `text`, which must outlive them. A final newline adds no empty line:
// "a\r\nb\n" gives "a" and "b", and an empty text gives no lines.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Ed25519 does its own hashing, so the digest argument stays null and the whole message goes in
// with one call. A failure inside OpenSSL answers false, just as a wrong signature does.
bool ed25519_verify(const MinisignPublicKey& key, std::string_view message, std::string_view signature) {
    PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
    MdCtxPtr context(EVP_MD_CTX_new());
    if (!pkey || !context) return false;
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

Result<std::string> blake2b512(std::string_view data) {
    std::string digest(EVP_MAX_MD_SIZE, '\0');
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &length, EVP_blake2b512(),
                   nullptr) != 1) {
        return Error("BLAKE2b-512 is not available");
    }
    digest.resize(length);
    return digest;
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    return decode_base64_digits(text, Base64LeftoverBits::Any);
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
    std::string_view key_line;
    for (std::string_view line : split_lines(text)) {
        if (line.empty() || line.substr(0, k_untrusted_prefix.size()) == k_untrusted_prefix) continue;
        key_line = line;
        break;
    }
    auto decoded = decode_base64(key_line);
    if (!decoded.ok()) return Error("invalid public key: " + decoded.error().message());
    const std::string& bytes = decoded.value();
    // 2 bytes of algorithm, 8 of key id and 32 of key make 42; the fixed offsets below rely on
    // this length.
    if (bytes.size() != 42) return Error("invalid public key: expected 42 bytes, found " + std::to_string(bytes.size()));
    if (bytes.compare(0, 2, "Ed") != 0) return Error("invalid public key: unknown algorithm");
    MinisignPublicKey key;
    std::copy(bytes.begin() + 2, bytes.begin() + 10, key.key_id.begin());
    std::copy(bytes.begin() + 10, bytes.end(), key.key.begin());
    return key;
}

Result<std::string> verify_minisign(std::string_view data, std::string_view signature_file, const MinisignPublicKey& key) {
    auto lines = split_lines(signature_file);
    if (lines.size() < 4) return Error("invalid signature file: expected four lines");
    if (lines[0].substr(0, k_untrusted_prefix.size()) != k_untrusted_prefix) {
        return Error("invalid signature file: no untrusted comment");
    }
    if (lines[2].substr(0, k_trusted_prefix.size()) != k_trusted_prefix) {
        return Error("invalid signature file: no trusted comment");
    }
    auto signature = decode_base64(lines[1]);
    auto global_signature = decode_base64(lines[3]);
    if (!signature.ok() || !global_signature.ok()) return Error("invalid signature file: invalid base64");
    // The data signature is 2 + 8 + 64 = 74 bytes, the comment's a bare 64. The check must come
    // before the memcmp and substr(10, 64) below, which read at fixed offsets.
    if (signature->size() != 74 || global_signature->size() != 64) return Error("invalid signature file: wrong length");

    std::string_view algorithm = std::string_view(*signature).substr(0, 2);
    if (algorithm != "ED" && algorithm != "Ed") return Error("invalid signature file: unknown algorithm");
    // Comparing key ids gives a clearer error for a wrong key; the verification below is what
    // decides.
    if (std::memcmp(key.key_id.data(), signature->data() + 2, key.key_id.size()) != 0) {
        return Error("the signature was made with another key");
    }
    std::string_view signature_bytes = std::string_view(*signature).substr(10, 64);
    std::string prehashed;
    // The hash lives outside the branch because the verification reads it through a view.
    if (algorithm == "ED") prehashed = TRY(blake2b512(data));
    if (!ed25519_verify(key, algorithm == "ED" ? std::string_view(prehashed) : data, signature_bytes)) {
        return Error("the signature does not match the data");
    }
    std::string trusted_comment(lines[2].substr(k_trusted_prefix.size()));
    // The second signature covers the 64 raw bytes of the first, then the comment without its
    // prefix. This ties the comment to this very signature, so one taken from another release
    // fails.
    std::string signed_comment = std::string(signature_bytes) + trusted_comment;
    if (!ed25519_verify(key, signed_comment, *global_signature)) {
        return Error("the signature of the trusted comment does not match");
    }
    return trusted_comment;
}

}  // namespace halvo
