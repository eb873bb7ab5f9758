/*
 * Works out, afresh on each call, which back end serves, the passphrase and the path of the
 * secrets file. The environment is asked first; only the path falls back to the slot and then to a
 * default folder. The slot is the one piece of shared state here and is reached through
 * lock_app_data_dir.
 */
#include "secure_storage/secret_backend.h"

#include <cstdlib>

#include "config/config_file.h"
#include "core/ascii.h"
#include "core/text_trim.h"
#include "core/utf8.h"

namespace halvo {

namespace {

// A value that is not valid UTF-8 counts as unset.
std::optional<std::string> utf8_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !is_valid_utf8_text(value)) return std::nullopt;
    return std::string(value);
}

std::mutex g_slot_mutex;
std::optional<std::filesystem::path> g_app_data_dir;

}  // namespace

bool is_valid_utf8_text(std::string_view text) { return lossy_utf8(text) == text; }

SecretBackend secret_backend() {
    if (auto chosen = utf8_env("HALVO_SECRET_BACKEND")) {
        // " AGE " becomes "age"; an unknown word falls through to the passphrase test below.
        std::string word = ascii_lower(trim_white_space(*chosen));
        if (word == "keychain") return SecretBackend::Keychain;
        if (word == "age") return SecretBackend::Age;
    }
    return secrets_passphrase().ok() ? SecretBackend::Age : SecretBackend::Keychain;
}

Result<std::string> secrets_passphrase() {
    auto value = utf8_env("HALVO_SECRETS_PASSPHRASE");
    if (!value) return Error(std::string(k_passphrase_unset_text));
    std::string_view trimmed = trim_white_space(*value);
    if (trimmed.empty()) return Error(std::string(k_passphrase_blank_text));
    return std::string(trimmed);
}

std::filesystem::path secrets_file_path() {
    if (auto file = utf8_env("HALVO_SECRETS_FILE")) {
        std::string_view trimmed = trim_white_space(*file);
        if (!trimmed.empty()) return std::filesystem::path(std::string(trimmed));
    }
    {
        // The inner block drops the lock before the default folder is looked up.
        AppDataDirSlot slot = lock_app_data_dir();
        if (*slot) return **slot / k_secrets_file_name;
    }
    auto data_dir = default_app_data_dir();
    std::filesystem::path folder = data_dir.ok() ? data_dir.value() : std::filesystem::path(".") / "app.halvo.desktop";
    return folder / k_secrets_file_name;
}

// The mutex is not recursive, so a thread still holding a slot must not call this or
// secrets_file_path.
AppDataDirSlot lock_app_data_dir() { return AppDataDirSlot(std::unique_lock(g_slot_mutex), g_app_data_dir); }

}  // namespace halvo
