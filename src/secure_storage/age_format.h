// The age v1 file format (age-encryption.org/v1) for files with one passphrase recipient: the
// header with its stanzas and MAC, the scrypt stanza that wraps the file key, and the payload in
// the ChaCha20-Poly1305 STREAM of 64 KiB chunks. Built on OpenSSL 3; files interoperate with the
// `age` tool in both directions.
//
// Reading goes in the steps a caller reports separately: parse the header, look at its stanzas,
// unwrap the file key (which also checks the header MAC), decrypt the payload. Writing goes
// through AgeWriter: begin (header), write (plaintext), finish (the whole file).
//
// Error texts are this module's own short descriptions; callers put their context in front.
// Thread safety: no shared state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace halvo {

// scrypt work factors (log2 of N). Files are written at the default; a reader refuses a file whose
// factor is above the maximum (which would take minutes and gigabytes to open).
inline constexpr int k_age_default_work_factor = 18;
inline constexpr int k_age_max_work_factor = 22;

struct AgeStanza {
    std::string type;               // first argument of the "-> " line
    std::vector<std::string> args;  // the other arguments
    std::string body;               // decoded bytes
};

struct AgeHeader {
    std::vector<AgeStanza> stanzas;
    std::string mac;           // 32 bytes
    std::string mac_input;     // the header's bytes up to and including "---"
    size_t payload_offset = 0; // first byte after the header's last line feed
};

// Parses the header at the start of `file`. Errors describe the first malformed part
// ("missing age-encryption.org/v1 version line", "malformed stanza body", ...).
Result<AgeHeader> parse_age_header(std::string_view file);

// Exactly one stanza, of type "scrypt".
bool is_single_scrypt_recipient(const AgeHeader& header);

// The 16-byte file key of a single-scrypt header, after the header MAC has been checked.
// Errors: "invalid scrypt stanza", "scrypt work factor is too large: expected <= {max}, got {n}",
// "incorrect passphrase" (also for a file key that does not match the header MAC), or OpenSSL's
// failure text.
Result<std::string> unwrap_scrypt_file_key(const AgeHeader& header, std::string_view passphrase,
                                           int max_work_factor = k_age_max_work_factor);

// Decrypts and authenticates the whole payload after `payload_offset`. Errors: "payload is too
// short", "failed to decrypt and authenticate payload chunk {n}", "last chunk is empty".
Result<std::string> decrypt_age_payload(std::string_view file, size_t payload_offset, std::string_view file_key);

// Encrypts to one passphrase recipient with a fresh file key. Owns only memory; movable.
class AgeWriter {
public:
    // Derives the wrapping key (one scrypt at `work_factor`) and writes the header.
    static Result<AgeWriter> begin(std::string_view passphrase, int work_factor = k_age_default_work_factor);

    // Adds plaintext; full chunks are sealed as soon as more plaintext follows them.
    Result<void> write(std::string_view plaintext);

    // Seals the last chunk and answers the whole file (header and payload). The writer is spent.
    Result<std::string> finish();

private:
    AgeWriter() = default;
    Result<void> seal(std::string_view chunk, bool last);

    std::string m_out;
    std::string m_payload_key;
    std::string m_pending;
    uint64_t m_counter = 0;
    bool m_finished = false;
};

// Base64 without padding, as age writes it (standard alphabet).
std::string base64_encode_raw(std::string_view bytes);
// Strict: no padding, no line breaks, canonical trailing bits. Error: "invalid base64".
Result<std::string> base64_decode_raw(std::string_view text);

}  // namespace halvo
