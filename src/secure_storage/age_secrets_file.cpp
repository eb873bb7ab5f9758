/*
 * Keeps a versioned map of secrets as JSON inside a passphrase-encrypted age file. Loading goes
 * from file bytes through decrypt_file to the JSON parser, and writing goes the other way and ends
 * in an atomic replacement of the file. An update is a read-modify-write of the whole file, held
 * together by a process mutex and then a lock file. Loading and writing take neither lock
 * themselves, so a caller that combines them on its own is not protected against a concurrent
 * update.
 */
#include "secure_storage/age_secrets_file.h"

#include <fcntl.h>
#include <sys/file.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_reader.h"
#include "core/read_file.h"
#include "core/text_trim.h"
#include "core/unique_fd.h"
#include "core/write_atomic.h"
#include "secure_storage/age_format.h"
#include "secure_storage/age_test_seam.h"
#include "secure_storage/secret_backend.h"

namespace halvo {

namespace fs = std::filesystem;

namespace {

// Atomic because it may be changed while another thread encrypts. The factor is stored in each
// file, so files written at a lower one still open; at 10, scrypt's N is 1,024 instead of 262,144.
std::atomic<int> g_write_work_factor{k_age_default_work_factor};

// Serialises update cycles between threads of this process; the flock does it between processes.
std::mutex g_update_mutex;

Error parse_error(std::string message, const JsonPosition& at) { return Error(message + at.suffix()); }

// Separates a number that does not fit from a value of the wrong kind: 4294967296 is an "invalid
// value", a string an "invalid type". Both errors point at the end of the value.
Result<uint32_t> read_version(const JsonNode& node) {
    if (node.kind == JsonNode::Kind::Unsigned && node.unsigned_ <= UINT32_MAX) return uint32_t(node.unsigned_);
    if (node.kind == JsonNode::Kind::Unsigned || node.kind == JsonNode::Kind::Integer)
        return parse_error(fmt::format("invalid value: integer `{}`, expected u32", node.text), node.end);
    return parse_error(fmt::format("invalid type: {}, expected u32", node.describe()), node.end);
}

Result<std::map<std::string, std::string>> read_entries(const JsonNode& node) {
    if (!node.is_object()) return parse_error(fmt::format("invalid type: {}, expected a map", node.describe()), node.end);
    std::map<std::string, std::string> entries;
    for (const auto& member : node.members) {
        if (!member.value->is_string())
            return parse_error(fmt::format("invalid type: {}, expected a string", member.value->describe()),
                               member.value->end);
        // emplace leaves an existing key alone and reports false, so a repeated key is an error at
        // its second position instead of one value silently winning.
        if (!entries.emplace(member.key, member.value->text).second)
            return parse_error(fmt::format("duplicate entry `{}`", member.key), member.key_position);
    }
    return entries;
}

Error reading_error(const fs::path& path, const Error& why) {
    return Error(fmt::format("reading {}: {}", path.string(), why.to_string()));
}

Result<void> create_parent_folder(const fs::path& path) {
    fs::path folder = path.parent_path();
    // A bare file name has no parent path, and there is nothing to create. A folder that already
    // exists is no error for create_directories.
    if (folder.empty()) return {};
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return Error(fmt::format("creating {} failed: {}", folder.string(), ec.message()));
    return {};
}

// Holds an exclusive flock on "{file}.lock" while it lives.
class FileLock {
public:
    static Result<FileLock> acquire(const fs::path& secrets_file) {
        fs::path lock_path = secrets_file;
        // Appends to the file name, so "x.age" gives "x.age.lock". The lock needs a file of its
        // own because a write replaces the secrets file: a lock on the replaced file would not
        // stop a process that opens the new one.
        lock_path += ".lock";
        // O_CLOEXEC matters for the lock: a program started meanwhile would otherwise inherit the
        // descriptor and keep the lock held after this object is gone.
        UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (!fd) return Error(fmt::format("locking {} failed: {}", lock_path.string(), std::strerror(errno)));
        // flock blocks until the lock is free, and a signal can interrupt the wait with EINTR;
        // only other errors give up.
        while (::flock(fd.get(), LOCK_EX) != 0) {
            if (errno != EINTR)
                return Error(fmt::format("locking {} failed: {}", lock_path.string(), std::strerror(errno)));
        }
        return FileLock(std::move(fd));
    }

private:
    explicit FileLock(UniqueFd fd) : m_fd(std::move(fd)) {}
    UniqueFd m_fd;  // closing it releases the lock
};

// Runs the reading steps of the age module in their required order and gives each failure its own
// prefix with the path. The recipient type is checked before the passphrase is used, so a file
// made for another kind of recipient is not reported as a decryption failure.
Result<std::string> decrypt_file(const fs::path& path, std::string_view bytes, std::string_view passphrase) {
    auto header = parse_age_header(bytes);
    if (!header.ok())
        return Error(fmt::format("opening age secrets file {} failed: {}", path.string(), header.error().to_string()));
    if (!is_single_scrypt_recipient(*header))
        return Error(fmt::format("unsupported age recipient in {}. expected passphrase-encrypted file", path.string()));
    auto file_key = unwrap_scrypt_file_key(*header, passphrase);
    if (!file_key.ok())
        return Error(fmt::format("decrypting {} failed: {}", path.string(), file_key.error().to_string()));
    auto plaintext = decrypt_age_payload(bytes, header->payload_offset, *file_key);
    if (!plaintext.ok())
        return Error(fmt::format("reading decrypted {} failed: {}", path.string(), plaintext.error().to_string()));
    return plaintext.release_value();
}

Result<std::string> encrypt_file(const fs::path& path, std::string_view plaintext, std::string_view passphrase) {
    auto writer = AgeWriter::begin(passphrase, age_write_work_factor());
    if (!writer.ok())
        return Error(fmt::format("encrypting {} failed: {}", path.string(), writer.error().to_string()));
    if (auto written = writer->write(plaintext); !written.ok())
        return Error(fmt::format("writing encrypted {} failed: {}", path.string(), written.error().to_string()));
    auto bytes = writer->finish();
    if (!bytes.ok())
        return Error(fmt::format("finalizing encrypted {} failed: {}", path.string(), bytes.error().to_string()));
    return bytes.release_value();
}

// A missing value, or one of white space only, removes the entry; removing an absent key does
// nothing. The trimmed text serves only for this test: " abc " is stored with its spaces.
void apply_update(AgeSecretsStore& store, const AgeSecretUpdate& update) {
    const auto& [key, value] = update;
    if (value && !trim_white_space(*value).empty())
        store.entries[key] = *value;
    else
        store.entries.erase(key);
}

}  // namespace

void set_age_write_work_factor_for_tests(int work_factor) { g_write_work_factor.store(work_factor); }

int age_write_work_factor() { return g_write_work_factor.load(); }

// The map is sorted by key and ordered_json keeps insertion order, so equal stores give the same
// text with "version" first.
std::string age_secrets_store_json(const AgeSecretsStore& store) {
    nlohmann::ordered_json out;
    out["version"] = store.version;
    // Set even when there are no entries, because parse_age_secrets_store refuses a store without
    // this field.
    out["entries"] = nlohmann::ordered_json::object();
    for (const auto& [key, value] : store.entries) out["entries"][key] = value;
    return dump_pretty(out);
}

Result<AgeSecretsStore> parse_age_secrets_store(std::string_view text) {
    JsonNode root = TRY(parse_json_text(text));
    if (!root.is_object())
        return parse_error(fmt::format("invalid type: {}, expected struct AgeSecretsStore", root.describe()), root.end);
    // Optionals tell "not seen yet" from a value of 0 or an empty map, which both the duplicate
    // and the missing-field checks need. Fields with other names are skipped, and the next write
    // does not carry them over.
    std::optional<uint32_t> version;
    std::optional<std::map<std::string, std::string>> entries;
    for (const auto& member : root.members) {
        if (member.key == "version") {
            if (version) return parse_error("duplicate field `version`", member.key_position);
            version = TRY(read_version(*member.value));
        } else if (member.key == "entries") {
            if (entries) return parse_error("duplicate field `entries`", member.key_position);
            entries = TRY(read_entries(*member.value));
        }
    }
    if (!version) return parse_error("missing field `version`", root.end);
    if (!entries) return parse_error("missing field `entries`", root.end);
    return AgeSecretsStore{*version, std::move(*entries)};
}

Result<AgeSecretsStore> load_age_secrets_store() {
    const fs::path path = secrets_file_path();
    std::error_code ec;
    (void)fs::status(path, ec);
    // For a file that does not exist, status sets ec. The answer is then an empty store, given
    // before the passphrase is asked for, so the first update has something to start from.
    if (ec) return AgeSecretsStore{};

    auto bytes = read_file_bytes(path);
    if (!bytes.ok()) return reading_error(path, bytes.error());
    std::string passphrase = TRY(secrets_passphrase());
    std::string plaintext = TRY(decrypt_file(path, *bytes, passphrase));
    auto store = parse_age_secrets_store(plaintext);
    if (!store.ok())
        return Error(fmt::format("parsing decrypted {} failed: {}", path.string(), store.error().to_string()));
    return store.release_value();
}

// The JSON is encrypted completely in memory before the target is touched, so a missing passphrase
// or a failed encryption leaves the old file as it was.
Result<void> write_age_secrets_file(const AgeSecretsStore& store) {
    const fs::path path = secrets_file_path();
    TRY(create_parent_folder(path));
    std::string passphrase = TRY(secrets_passphrase());
    std::string bytes = TRY(encrypt_file(path, age_secrets_store_json(store), passphrase));
    return replace_secrets_file(path, bytes);
}

Result<void> replace_secrets_file(const fs::path& target, std::string_view bytes) {
    // Created 0600 rather than chmod-ed after the rename: the secrets are never readable by others,
    // not even for the moment between the two steps.
    return write_atomic(target, bytes, 0600);
}

Result<void> update_age_secret(std::string key, std::optional<std::string> value) {
    return update_age_secrets({AgeSecretUpdate{std::move(key), std::move(value)}});
}

// Applies the whole batch with one load and one write, so scrypt runs once for each and not per
// entry. Updates are applied in order, and for a repeated key the last one counts. An empty list
// still rewrites the file.
Result<void> update_age_secrets(const std::vector<AgeSecretUpdate>& updates) {
    const fs::path path = secrets_file_path();
    std::lock_guard process_lock(g_update_mutex);
    // The folder must exist before the lock is taken, since the lock file is created in it.
    TRY(create_parent_folder(path));
    FileLock file_lock = TRY(FileLock::acquire(path));
    // Loaded only after both locks are held; an earlier load could miss another process's update
    // and then overwrite it. If loading fails, nothing is written. The locks are released after
    // the write below has returned.
    AgeSecretsStore store = TRY(load_age_secrets_store());
    for (const auto& update : updates) apply_update(store, update);
    return write_age_secrets_file(store);
}

}  // namespace halvo
