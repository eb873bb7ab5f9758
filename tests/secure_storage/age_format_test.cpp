// The age v1 codec on its own: round trips across chunk boundaries, and what a damaged or
// foreign file is refused with.
#include "secure_storage/age_format.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace halvo::testing {
namespace {

constexpr int k_fast = 10;  // work factor of test files: quick, and still a real scrypt
constexpr size_t k_chunk = 64 * 1024;

std::string encrypt(std::string_view plaintext, std::string_view passphrase, int work_factor = k_fast) {
    auto writer = AgeWriter::begin(passphrase, work_factor);
    EXPECT_TRUE(writer.ok());
    // Two writes, so a chunk boundary can fall inside either of them.
    size_t half = plaintext.size() / 2;
    EXPECT_TRUE(writer->write(plaintext.substr(0, half)).ok());
    EXPECT_TRUE(writer->write(plaintext.substr(half)).ok());
    return MUST(writer->finish());
}

Result<std::string> decrypt(std::string_view file, std::string_view passphrase) {
    AgeHeader header = TRY(parse_age_header(file));
    std::string key = TRY(unwrap_scrypt_file_key(header, passphrase));
    return decrypt_age_payload(file, header.payload_offset, key);
}

std::string patterned(size_t size) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = char((i * 131 + 7) & 0xFF);
    return out;
}

TEST(AgeFormat, RoundTripsAcrossChunkBoundaries) {
    const size_t sizes[] = {0, 1, k_chunk - 1, k_chunk, k_chunk + 1, 2 * k_chunk, 2 * k_chunk + 5};
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        std::string plaintext = patterned(size);
        std::string file = encrypt(plaintext, "correct horse");
        size_t chunks = size == 0 ? 1 : (size + k_chunk - 1) / k_chunk;
        ASSERT_OK_AND_ASSIGN(AgeHeader header, parse_age_header(file));
        EXPECT_EQ(file.size(), header.payload_offset + 16 + size + chunks * 16);
        ASSERT_OK_AND_ASSIGN(std::string back, decrypt(file, "correct horse"));
        EXPECT_EQ(back, plaintext);
    }
}

TEST(AgeFormat, HeaderHasOneScryptStanzaWithTheWorkFactor) {
    std::string file = encrypt("{}", "pw", 12);
    EXPECT_TRUE(file.starts_with("age-encryption.org/v1\n-> scrypt "));
    ASSERT_OK_AND_ASSIGN(AgeHeader header, parse_age_header(file));
    ASSERT_TRUE(is_single_scrypt_recipient(header));
    ASSERT_EQ(header.stanzas[0].args.size(), 2u);
    EXPECT_EQ(header.stanzas[0].args[1], "12");
    EXPECT_EQ(base64_decode_raw(header.stanzas[0].args[0])->size(), 16u);
    EXPECT_EQ(header.stanzas[0].body.size(), 32u);
}

TEST(AgeFormat, RefusesWhatItCannotTrust) {
    const std::string good = encrypt("secret text", "pw");
    ASSERT_OK_AND_ASSIGN(AgeHeader header, parse_age_header(good));
    std::string mac_flipped = good;
    mac_flipped[header.payload_offset - 3] = mac_flipped[header.payload_offset - 3] == 'A' ? 'B' : 'A';
    std::string payload_flipped = good;
    payload_flipped[header.payload_offset + 20] ^= 0x01;
    std::string high_factor = encrypt("x", "pw");
    high_factor.replace(high_factor.find(" 10\n"), 4, " 23\n");

    struct Case {
        const char* name;
        std::string file;
        std::string passphrase;
        std::string want;
    };
    const Case cases[] = {
        {"wrong passphrase", good, "pw2", "incorrect passphrase"},
        {"header MAC changed", mac_flipped, "pw", "bad header MAC"},
        {"payload byte changed", payload_flipped, "pw", "failed to decrypt and authenticate payload chunk 0"},
        {"payload truncated", good.substr(0, good.size() - 1), "pw", "failed to decrypt and authenticate payload chunk 0"},
        {"payload nonce cut", good.substr(0, header.payload_offset + 10), "pw", "payload is too short"},
        {"work factor above 22", high_factor, "pw", "scrypt work factor is too large: expected <= 22, got 23"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = decrypt(c.file, c.passphrase);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().to_string(), c.want);
    }
}

TEST(AgeFormat, MalformedHeadersAreRefused) {
    const std::string good = encrypt("x", "pw");
    const std::string stanza_line = good.substr(22, good.find('\n', 22) - 22);
    struct Case {
        const char* name;
        std::string file;
        const char* want;
    };
    const Case cases[] = {
        {"not age", "hello\n", "missing age-encryption.org/v1 version line"},
        {"empty", "", "missing age-encryption.org/v1 version line"},
        {"version line only", "age-encryption.org/v1\n", "header is truncated"},
        {"no stanza", "age-encryption.org/v1\n--- " + std::string(43, 'A') + "\n", "no recipient stanzas"},
        {"bad stanza prefix", "age-encryption.org/v1\n=> scrypt a 10\n\n--- x\n", "malformed stanza: expected \"-> \""},
        {"double space", "age-encryption.org/v1\n-> scrypt  10\n\n", "malformed stanza arguments"},
        {"bad body", "age-encryption.org/v1\n" + stanza_line + "\n!!!!\n--- x\n", "malformed stanza body"},
        {"padded body", "age-encryption.org/v1\n" + stanza_line + "\nAA==\n--- x\n", "malformed stanza body"},
        {"closing without MAC", "age-encryption.org/v1\n-> X\n\n---\n", "malformed closing line"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = parse_age_header(c.file);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().to_string(), c.want);
    }
}

TEST(AgeFormat, OtherRecipientsAreNotScrypt) {
    std::string file = "age-encryption.org/v1\n-> X25519 " + std::string(43, 'A') + "\n" + std::string(43, 'A') +
                       "\n--- " + std::string(43, 'A') + "\n";
    ASSERT_OK_AND_ASSIGN(AgeHeader header, parse_age_header(file));
    EXPECT_FALSE(is_single_scrypt_recipient(header));
    EXPECT_EQ(unwrap_scrypt_file_key(header, "pw").error().to_string(), "invalid scrypt stanza");
}

TEST(AgeFormat, Base64IsCanonicalAndUnpadded) {
    for (std::string_view bytes : {"", "f", "fo", "foo", "foob", "\xff\x00\x10"}) {
        std::string encoded = base64_encode_raw(bytes);
        EXPECT_EQ(encoded.find('='), std::string::npos);
        ASSERT_OK_AND_ASSIGN(std::string decoded, base64_decode_raw(encoded));
        EXPECT_EQ(decoded, bytes);
    }
    EXPECT_EQ(base64_encode_raw("foob"), "Zm9vYg");
    for (const char* bad : {"Zm9vYh", "Zm9vYg==", "Z", "Zm 9"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(base64_decode_raw(bad).ok());
    }
}

}  // namespace
}  // namespace halvo::testing
