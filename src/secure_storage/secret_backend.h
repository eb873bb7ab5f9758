// Where secrets live: which back end serves (decided afresh from the environment by every
// operation), the passphrase of the encrypted file, the file's path and the process-wide slot
// that holds the application data folder.
//
// Environment: "HALVO_SECRET_BACKEND" ("keychain" or "age", trimmed, ASCII case ignored),
// "HALVO_SECRETS_PASSPHRASE", "HALVO_SECRETS_FILE".
//
// Threads: any thread. The slot has its own mutex.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace halvo {

enum class SecretBackend { Age, Keychain };

inline constexpr std::string_view k_secrets_file_name = ".halvo.secrets.age";
inline constexpr std::string_view k_passphrase_unset_text =
    "age secret backend requires HALVO_SECRETS_PASSPHRASE to be set for non-interactive unlock";
inline constexpr std::string_view k_passphrase_blank_text =
    "HALVO_SECRETS_PASSPHRASE cannot be empty when using age secret backend";

// "keychain" selects Keychain and "age" Age; otherwise Age exactly when a usable passphrase is set.
SecretBackend secret_backend();

// The trimmed passphrase. Errors: k_passphrase_unset_text (unset or not UTF-8),
// k_passphrase_blank_text (blank).
Result<std::string> secrets_passphrase();

// "HALVO_SECRETS_FILE" when non-blank (trimmed; relative to the working folder); else the slot's
// folder joined with ".halvo.secrets.age"; else the same in the default application data folder
// (and, when no home folder can be found at all, relative to the working folder).
std::filesystem::path secrets_file_path();

// Locked access to the application-data-folder slot; the lock is held while the object lives.
// Start-up stores the folder once; secrets_file_path is the only reader.
class AppDataDirSlot {
public:
    std::optional<std::filesystem::path>& operator*() { return m_folder; }
    std::optional<std::filesystem::path>* operator->() { return &m_folder; }

private:
    friend AppDataDirSlot lock_app_data_dir();
    AppDataDirSlot(std::unique_lock<std::mutex> lock, std::optional<std::filesystem::path>& folder)
        : m_lock(std::move(lock)), m_folder(folder) {}
    std::unique_lock<std::mutex> m_lock;
    std::optional<std::filesystem::path>& m_folder;
};

AppDataDirSlot lock_app_data_dir();

// Whether `text` is valid UTF-8 (environment values are raw bytes).
bool is_valid_utf8_text(std::string_view text);

}  // namespace halvo
