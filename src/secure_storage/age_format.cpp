/*
 * Reads and writes age v1 files that are locked with a passphrase, on top of OpenSSL's scrypt,
 * HKDF, HMAC and ChaCha20-Poly1305. Three keys hang together: scrypt turns passphrase and salt
 * into a wrap key, the wrap key opens the random file key, and HKDF derives from the file key one
 * key for the header MAC and one for the payload. Reading runs parse_age_header,
 * unwrap_scrypt_file_key, decrypt_age_payload, each using what the step before it gave. AgeWriter
 * does the same in reverse: begin writes the complete header and the payload nonce, write and
 * finish append sealed chunks to the same buffer.
 */
#include "secure_storage/age_format.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <array>
#include <memory>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/handles.h"

namespace halvo {

namespace {

constexpr std::string_view k_version_line = "age-encryption.org/v1";
// Put in front of the stanza's salt, so the salt scrypt really gets is this label plus 16 bytes.
constexpr std::string_view k_scrypt_label = "age-encryption.org/v1/scrypt";
constexpr size_t k_file_key_size = 16;
constexpr size_t k_salt_size = 16;
constexpr size_t k_payload_nonce_size = 16;
// Plaintext bytes per chunk; a full chunk takes 65,536 + 16 = 65,552 bytes in the file because its
// tag follows it.
constexpr size_t k_chunk_size = 64 * 1024;
constexpr size_t k_tag_size = 16;
constexpr size_t k_column_width = 64;  // base64 characters per full body line

using KdfCtx = std::unique_ptr<EVP_KDF_CTX, Freer<EVP_KDF_CTX_free>>;
using Kdf = std::unique_ptr<EVP_KDF, Freer<EVP_KDF_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Freer<EVP_CIPHER_CTX_free>>;

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// OpenSSL's description of the last failure, or `fallback` when its queue is empty.
Error openssl_error(std::string_view fallback) {
    // ERR_get_error pops the earliest queued entry; clearing the rest keeps stale entries of this
    // thread out of the message of a later, unrelated failure.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return Error(std::string(fallback));
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return Error(fmt::format("{}: {}", fallback, text));
}

Result<std::string> random_bytes(size_t count) {
    std::string out(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(count)) != 1)
        return openssl_error("no secure random bytes");
    return out;
}

// Fetches the KDF by name and fills `size` bytes with its output. `params` must end with
// OSSL_PARAM_construct_end and holds only pointers, so the buffers behind it have to outlive this
// call.
Result<std::string> derive(const char* algorithm, OSSL_PARAM* params, size_t size) {
    Kdf kdf(EVP_KDF_fetch(nullptr, algorithm, nullptr));
    if (!kdf) return openssl_error(fmt::format("{} is not available", algorithm));
    KdfCtx ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) return openssl_error("out of memory");
    std::string out(size, '\0');
    if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), size, params) != 1)
        return openssl_error(fmt::format("{} failed", algorithm));
    return out;
}

Result<std::string> hkdf_sha256(std::string_view key, std::string_view salt, std::string_view info) {
    // A named, writable array because the parameter stores a plain char pointer to it; length 0
    // below tells OpenSSL to measure the string itself.
    char digest[] = "SHA256";
    std::vector<OSSL_PARAM> params;
    params.push_back(OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0));
    params.push_back(OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(key.data()), key.size()));
    // An empty salt must be left out: HKDF then uses the zero salt its definition asks for.
    if (!salt.empty())
        params.push_back(
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()));
    params.push_back(OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()));
    params.push_back(OSSL_PARAM_construct_end());
    // 32 bytes suit both uses: the HMAC key of the header and the ChaCha20-Poly1305 key of the
    // payload.
    return derive("HKDF", params.data(), 32);
}

// The caller must keep work_factor below 64, or the shift is undefined; unwrap_scrypt_file_key
// compares it with its maximum first. At 18, N is 262,144 and the work area 128 * 8 * N = 256 MiB,
// while max_memory comes to 512 + 64 = 576 MiB. The sum is done in 64 bits because at 22 it passes
// 8 GiB.
Result<std::string> scrypt_key(std::string_view passphrase, std::string_view salt, int work_factor) {
    uint64_t n = uint64_t(1) << work_factor;
    uint32_t r = 8, p = 1;
    // 128 * r * N bytes for the work area, with room to spare; EVP_PBE_scrypt's default cap is far lower.
    uint64_t max_memory = uint64_t(256) * r * n + (uint64_t(64) << 20);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<char*>(passphrase.data()), passphrase.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
        OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
        OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &max_memory),
        OSSL_PARAM_construct_end(),
    };
    return derive("SCRYPT", params, 32);
}

Result<std::string> hmac_sha256(std::string_view key, std::string_view data) {
    unsigned char out[32];
    size_t length = 0;
    // EVP_Q_mac returns a null pointer on failure and otherwise sets `length`, which is 32 for
    // SHA-256.
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(), bytes_of(data), data.size(),
                   out, sizeof out, &length))
        return openssl_error("HMAC failed");
    return std::string(reinterpret_cast<const char*>(out), length);
}

// ChaCha20-Poly1305 with a 12-byte nonce and no additional data: ciphertext followed by the tag.
Result<std::string> aead_seal(std::string_view key, std::string_view nonce, std::string_view plaintext) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    // OpenSSL takes key and nonce as bare pointers and reads 32 and 12 bytes from them, so callers
    // must pass strings of at least those lengths. A nonce must not repeat under one key.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, bytes_of(key), bytes_of(nonce)) != 1)
        return openssl_error("cipher set-up failed");
    std::string out(plaintext.size() + k_tag_size, '\0');
    auto* dest = reinterpret_cast<unsigned char*>(out.data());
    int written = 0, final_written = 0;
    // ChaCha20 is a stream cipher, so the ciphertext is as long as the plaintext and the tag
    // belongs exactly at dest + plaintext.size(). The tag exists only after the Final call, hence
    // the order.
    if (EVP_EncryptUpdate(ctx.get(), dest, &written, bytes_of(plaintext), int(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), dest + written, &final_written) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, int(k_tag_size), dest + plaintext.size()) != 1)
        return openssl_error("encryption failed");
    return out;
}

// Opens what aead_seal made; nullopt-like error when the tag does not match.
Result<std::string> aead_open(std::string_view key, std::string_view nonce, std::string_view sealed) {
    if (sealed.size() < k_tag_size) return Error("sealed data is too short");
    std::string_view ciphertext = sealed.substr(0, sealed.size() - k_tag_size);
    // Copied because the control call below takes a non-const pointer.
    std::string tag(sealed.substr(ciphertext.size()));
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, bytes_of(key), bytes_of(nonce)) != 1)
        return openssl_error("cipher set-up failed");
    std::string out(ciphertext.size(), '\0');
    auto* dest = reinterpret_cast<unsigned char*>(out.data());
    int written = 0, final_written = 0;
    // The tag has to be set before DecryptFinal, which is the call that compares it. Update has
    // already produced plaintext by then, so `out` may leave this function only when all three
    // calls succeed.
    bool ok = EVP_DecryptUpdate(ctx.get(), dest, &written, bytes_of(ciphertext), int(ciphertext.size())) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, int(k_tag_size), tag.data()) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), dest + written, &final_written) == 1;
    // A failed open can leave entries in OpenSSL's queue; they are dropped here since the error
    // returned below has its own text.
    ERR_clear_error();
    if (!ok) return Error("authentication failed");
    return out;
}

// The STREAM nonce: an 11-byte big-endian chunk counter, then 1 for the last chunk, else 0.
std::string stream_nonce(uint64_t counter, bool last) {
    std::string nonce(12, '\0');
    // Writes the 8 bytes of the counter from index 10 down to 3, lowest byte first; bytes 0 to 2
    // stay zero. Counter 258 (0x0102) gives nonce[10] = 2 and nonce[9] = 1.
    for (int i = 10; i >= 3; --i, counter >>= 8) nonce[size_t(i)] = char(counter & 0xFF);
    nonce[11] = last ? '\x01' : '\x00';
    return nonce;
}

// Accepts visible ASCII without the space. Refusing the empty string is what catches doubled or
// trailing spaces, since split_spaces turns those into empty parts.
bool is_argument_text(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (c < 0x21 || c > 0x7E) return false;
    return true;
}

// Keeps empty parts: "a  b" gives "a", "", "b", and an empty line gives one empty part. The result
// therefore has at least one element, which lets parse_age_header use parts.front().
std::vector<std::string_view> split_spaces(std::string_view line) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        size_t space = line.find(' ', start);
        parts.push_back(line.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start));
        if (space == std::string_view::npos) return parts;
        start = space + 1;
    }
}

// Reads one line (without its line feed) at `pos`, advancing past the line feed.
Result<std::string_view> next_line(std::string_view file, size_t& pos) {
    size_t end = file.find('\n', pos);
    if (end == std::string_view::npos) return Error("header is truncated");
    std::string_view line = file.substr(pos, end - pos);
    pos = end + 1;
    return line;
}

// The body lines after a "-> " line: full 64-column lines, then one shorter (maybe empty) line.
Result<std::string> read_stanza_body(std::string_view file, size_t& pos) {
    std::string encoded;
    while (true) {
        std::string_view line = TRY(next_line(file, pos));
        if (line.size() > k_column_width) return Error("malformed stanza body: line too long");
        encoded += line;
        if (line.size() < k_column_width) break;
    }
    // Decoded only after joining, so the strict check of leftover bits applies to the end of the
    // whole body and not to each line.
    auto decoded = base64_decode_raw(encoded);
    if (!decoded.ok()) return Error("malformed stanza body");
    return decoded.release_value();
}

void append_stanza(std::string& out, const AgeStanza& stanza) {
    out += "-> " + stanza.type;
    for (const auto& arg : stanza.args) out += " " + arg;
    out += '\n';
    std::string encoded = base64_encode_raw(stanza.body);
    // `<=` rather than `<` lets the loop run once more at i == size, which writes the short
    // closing line as an empty one when the text length is 0 or a multiple of 64. read_stanza_body
    // depends on that line.
    for (size_t i = 0; i <= encoded.size(); i += k_column_width) {
        out += encoded.substr(i, k_column_width);
        out += '\n';
        if (encoded.size() - i < k_column_width) break;
    }
}

// Accepts 1 to 99 with no sign and no leading zero, so one number has one spelling ("018" and "0"
// are refused) and std::stoi on it cannot throw.
bool is_canonical_decimal(std::string_view s) {
    if (s.empty() || s.size() > 2 || s[0] == '0') return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

// Three bytes make four characters; a rest of one byte makes two and a rest of two makes three,
// with no "=" added. "M" (0x4D) splits into 19 and 16 and gives "TQ"; "Ma" gives "TWE".
std::string base64_encode_raw(std::string_view bytes) {
    static constexpr char k_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The uint8_t casts stop bytes of 0x80 and above from being sign-extended where char is
        // signed, which would spoil the higher bits of v.
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0}) out += k_alphabet[(v >> shift) & 0x3F];
    }
    size_t rest = bytes.size() - i;
    if (rest == 1) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        out += k_alphabet[(v >> 18) & 0x3F];
        out += k_alphabet[(v >> 12) & 0x3F];
    } else if (rest == 2) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8;
        for (int shift : {18, 12, 6}) out += k_alphabet[(v >> shift) & 0x3F];
    }
    return out;
}

Result<std::string> base64_decode_raw(std::string_view text) {
    return decode_base64_digits(text, Base64LeftoverBits::Zero);
}

Result<AgeHeader> parse_age_header(std::string_view file) {
    size_t pos = 0;
    auto version = next_line(file, pos);
    // No TRY here: a file without any line feed should also be reported as lacking the version
    // line, not as a truncated header.
    if (!version.ok() || *version != k_version_line) return Error("missing age-encryption.org/v1 version line");

    AgeHeader header;
    while (true) {
        size_t line_start = pos;
        std::string_view line = TRY(next_line(file, pos));
        if (line.starts_with("---")) {
            if (!line.starts_with("--- ")) return Error("malformed closing line");
            // Only the form of the MAC is checked at this point. Verifying it needs the file key,
            // so unwrap_scrypt_file_key does that; it relies on the 32-byte length enforced here
            // when it compares.
            auto mac = base64_decode_raw(line.substr(4));
            if (!mac.ok() || mac->size() != 32) return Error("malformed header MAC");
            header.mac = mac.release_value();
            // The MAC covers the header through the three dashes, without the space and the MAC
            // text after them. AgeWriter::begin computes its MAC at the same point.
            header.mac_input = std::string(file.substr(0, line_start + 3));
            header.payload_offset = pos;
            break;
        }
        if (!line.starts_with("-> ")) return Error("malformed stanza: expected \"-> \"");
        auto parts = split_spaces(line.substr(3));
        for (auto part : parts)
            if (!is_argument_text(part)) return Error("malformed stanza arguments");
        AgeStanza stanza;
        stanza.type = std::string(parts.front());
        for (size_t i = 1; i < parts.size(); ++i) stanza.args.emplace_back(parts[i]);
        stanza.body = TRY(read_stanza_body(file, pos));
        header.stanzas.push_back(std::move(stanza));
    }
    if (header.stanzas.empty()) return Error("no recipient stanzas");
    return header;
}

bool is_single_scrypt_recipient(const AgeHeader& header) {
    return header.stanzas.size() == 1 && header.stanzas.front().type == "scrypt";
}

// Checks the stanza's shape and the work factor before running scrypt, so a malformed or too
// costly header is refused without the expensive step. The file key is handed out only after the
// header MAC computed from it matches.
Result<std::string> unwrap_scrypt_file_key(const AgeHeader& header, std::string_view passphrase, int max_work_factor) {
    if (!is_single_scrypt_recipient(header)) return Error("invalid scrypt stanza");
    const AgeStanza& stanza = header.stanzas.front();
    if (stanza.args.size() != 2 || !is_canonical_decimal(stanza.args[1])) return Error("invalid scrypt stanza");
    auto salt = base64_decode_raw(stanza.args[0]);
    if (!salt.ok() || salt->size() != k_salt_size) return Error("invalid scrypt stanza");
    // The wrapped key is 16 bytes of file key plus a 16-byte tag, 32 in all.
    if (stanza.body.size() != k_file_key_size + k_tag_size) return Error("invalid scrypt stanza");
    int work_factor = std::stoi(stanza.args[1]);
    if (work_factor > max_work_factor)
        return Error(fmt::format("scrypt work factor is too large: expected <= {}, got {}", max_work_factor, work_factor));

    std::string wrap_key = TRY(scrypt_key(passphrase, std::string(k_scrypt_label) + *salt, work_factor));
    // The all-zero nonce matches the one used in begin. The wrap key depends on the file's own
    // random salt and seals just this one message there.
    auto file_key = aead_open(wrap_key, std::string(12, '\0'), stanza.body);
    if (!file_key.ok()) return Error("incorrect passphrase");

    std::string mac_key = TRY(hkdf_sha256(*file_key, {}, "header"));
    std::string mac = TRY(hmac_sha256(mac_key, header.mac_input));
    // A comparison whose running time does not depend on where the first difference lies.
    if (CRYPTO_memcmp(mac.data(), header.mac.data(), mac.size()) != 0) return Error("bad header MAC");
    return file_key.release_value();
}

Result<std::string> decrypt_age_payload(std::string_view file, size_t payload_offset, std::string_view file_key) {
    if (file.size() < payload_offset + k_payload_nonce_size) return Error("payload is too short");
    std::string_view nonce = file.substr(payload_offset, k_payload_nonce_size);
    std::string key = TRY(hkdf_sha256(file_key, nonce, "payload"));
    std::string_view rest = file.substr(payload_offset + k_payload_nonce_size);
    std::string plaintext;
    for (uint64_t counter = 0;; ++counter) {
        // What remains is the last chunk when it fits in 65,552 bytes. For 100,000 bytes of
        // plaintext, 100,032 remain at first, so chunk 0 is not last; then 34,480 remain and chunk
        // 1 is. A file cut at a chunk boundary fails, because its final chunk was sealed with flag
        // 0 but is opened with flag 1.
        const bool last = rest.size() <= k_chunk_size + k_tag_size;
        std::string_view sealed = last ? rest : rest.substr(0, k_chunk_size + k_tag_size);
        auto chunk = aead_open(key, stream_nonce(counter, last), sealed);
        if (!chunk.ok()) return Error(fmt::format("failed to decrypt and authenticate payload chunk {}", counter));
        // Only an empty plaintext may end in an empty chunk, as chunk 0. Otherwise the same
        // plaintext could be stored with or without an extra empty chunk.
        if (last && chunk->empty() && counter > 0) return Error("last chunk is empty");
        plaintext += *chunk;
        if (last) return plaintext;
        rest.remove_prefix(sealed.size());
    }
}

Result<AgeWriter> AgeWriter::begin(std::string_view passphrase, int work_factor) {
    std::string file_key = TRY(random_bytes(k_file_key_size));
    std::string salt = TRY(random_bytes(k_salt_size));
    std::string wrap_key = TRY(scrypt_key(passphrase, std::string(k_scrypt_label) + salt, work_factor));

    AgeStanza stanza;
    stanza.type = "scrypt";
    stanza.args = {base64_encode_raw(salt), std::to_string(work_factor)};
    stanza.body = TRY(aead_seal(wrap_key, std::string(12, '\0'), file_key));

    AgeWriter writer;
    writer.m_out = std::string(k_version_line) + "\n";
    append_stanza(writer.m_out, stanza);
    // The dashes go in without the following space so that m_out is exactly the MAC's input; the
    // space and the MAC text are added afterwards.
    writer.m_out += "---";
    std::string mac_key = TRY(hkdf_sha256(file_key, {}, "header"));
    std::string mac = TRY(hmac_sha256(mac_key, writer.m_out));
    writer.m_out += " " + base64_encode_raw(mac) + "\n";

    // The payload nonce is the HKDF salt, not a cipher nonce, and stands in the clear before the
    // first chunk, where decrypt_age_payload looks for it.
    std::string nonce = TRY(random_bytes(k_payload_nonce_size));
    writer.m_out += nonce;
    writer.m_payload_key = TRY(hkdf_sha256(file_key, nonce, "payload"));
    return writer;
}

// Each chunk needs its own nonce under the one payload key, so the counter moves on after every
// sealed chunk and chunks must be sealed in file order.
Result<void> AgeWriter::seal(std::string_view chunk, bool last) {
    m_out += TRY(aead_seal(m_payload_key, stream_nonce(m_counter, last), chunk));
    ++m_counter;
    return {};
}

Result<void> AgeWriter::write(std::string_view plaintext) {
    if (m_finished) return Error("the stream is already finished");
    m_pending += plaintext;
    // A full chunk is sealed only once more plaintext follows it: the last chunk carries its flag.
    size_t sealed = 0;
    // Strictly greater: exactly 65,536 pending bytes wait, as they may turn out to be the last
    // chunk. Writing 200,000 bytes at once seals three chunks and keeps 3,392.
    while (m_pending.size() - sealed > k_chunk_size) {
        TRY(seal(std::string_view(m_pending).substr(sealed, k_chunk_size), false));
        sealed += k_chunk_size;
    }
    m_pending.erase(0, sealed);
    return {};
}

Result<std::string> AgeWriter::finish() {
    if (m_finished) return Error("the stream is already finished");
    // Set before sealing, so a finish that fails ends the stream too. What is pending is at most
    // one chunk, and empty only if no plaintext was ever written.
    m_finished = true;
    TRY(seal(m_pending, true));
    m_pending.clear();
    return std::move(m_out);
}

}  // namespace halvo
