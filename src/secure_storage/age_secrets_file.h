// The encrypted secrets file: an age v1 file with one passphrase recipient whose plaintext is the
// JSON record {version, entries}. Entry keys are "secret:{scope}:{name}" and
// "provider:{provider key}:{variable}".
//
// Nothing is cached: every load reads and decrypts the file again (one scrypt derivation at the
// factor the file was written with). A change is a load-change-write cycle under a process lock
// and an flock on "{file}.lock" beside the file, so concurrent updates, from threads of this
// process or from another process such as halvo-cli, never lose each other's entries. Writes
// replace the file atomically, created with mode 0600.
//
// Threads: any thread; calls block on file I/O and scrypt.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace halvo {

struct AgeSecretsStore {
    uint32_t version = 1;  // written back as read
    std::map<std::string, std::string> entries;
    bool operator==(const AgeSecretsStore&) const = default;
};

using AgeSecretUpdate = std::pair<std::string, std::optional<std::string>>;

// Pretty JSON with two-space indentation, `version` first, no final line feed.
std::string age_secrets_store_json(const AgeSecretsStore& store);

// Reads the record. Both keys are required, other keys ignored, a key given twice refused.
// Errors: the reader's description with " at line L column C".
Result<AgeSecretsStore> parse_age_secrets_store(std::string_view text);

// The store in the file at secrets_file_path(). A file whose status cannot be read gives a new
// store {1, {}} without needing a passphrase. Errors (path P): "reading P: {system text}", the
// passphrase texts, "opening age secrets file P failed: {why}", "unsupported age recipient in P.
// expected passphrase-encrypted file", "decrypting P failed: {why}" (wrong passphrase, work
// factor above 22, header MAC), "reading decrypted P failed: {why}" (payload damaged or
// truncated), "parsing decrypted P failed: {why}".
Result<AgeSecretsStore> load_age_secrets_store();

// Encrypts the store to the file at secrets_file_path(), creating its folder first. Errors:
// "creating {folder} failed: {system text}", the passphrase texts, "encrypting P failed: {why}",
// "writing encrypted P failed: {why}", "finalizing encrypted P failed: {why}", then those of
// replace_secrets_file.
Result<void> write_age_secrets_file(const AgeSecretsStore& store);

// Replaces `target` atomically through a new temporary sibling (write_atomic), created with mode
// 0600. Errors: "writing tmp {tmp}", "renaming {tmp} -> {target}" (the temporary file is removed).
Result<void> replace_secrets_file(const std::filesystem::path& target, std::string_view bytes);

// One load-change-write cycle: a value that is non-blank after trimming is stored untrimmed; no
// value or a blank one removes the entry. Applied in list order (a later update of the same key
// wins); the file is written once, also when nothing changed. A load failure writes nothing.
Result<void> update_age_secret(std::string key, std::optional<std::string> value);
Result<void> update_age_secrets(const std::vector<AgeSecretUpdate>& updates);

// The scrypt work factor of writes. Tests lower it through age_test_seam.h; nothing else does.
int age_write_work_factor();

}  // namespace halvo
