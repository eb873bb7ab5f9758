// AppState: the main shared state handed to commands, hooks, tasks and background threads.
//
// It holds the configuration path and the application data folder (fixed for the run), and four
// values each behind its own lock: the index database connection (none while no database is
// open), the configuration record in force, the menu state, and the files of the notes handed to
// the page.
//
// Lock order: the configuration lock is never held while the database lock is requested. Code
// that needs both copies what it needs from the configuration (copy_config) and then takes the
// database. The only nesting allowed is the opposite one (a short configuration read while the
// database is held). The menu lock is never held together with another lock. The note-path lock
// is taken alone or inside the database lock, and nothing is taken inside it.
//
// Threads: any thread; one AppState per process, shared by reference (it is neither copied nor
// moved).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <type_traits>

#include "config/config_update_lock.h"
#include "config/halvo_config.h"
#include "core/result.h"
#include "state/app_menu_state.h"
#include "state/guarded.h"
#include "state/note_path_memory.h"
#include "state/vault_lock.h"

struct sqlite3;

namespace halvo {

inline constexpr const char* k_database_not_initialized = "database not initialized";

struct DbConnectionCloser {
    void operator()(sqlite3* db) const;  // sqlite3_close_v2
};
// An open index database connection; null means none.
using DbConnection = std::unique_ptr<sqlite3, DbConnectionCloser>;

struct AppState {
    AppState(std::filesystem::path config_path, std::filesystem::path app_data_dir, DbConnection db, HalvoConfig config);
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    const std::filesystem::path config_path;   // ".halvo.json" in the application data folder
    const std::filesystem::path app_data_dir;  // base of relative configured paths
    Guarded<DbConnection> db;
    Guarded<HalvoConfig> config;
    Guarded<AppMenuState> menu_state;
    Guarded<NotePathMemory> note_paths;
    // The claim on the vault this process holds; set_config moves it to a new notes folder. Set
    // before the state is shared; null when this process claims no vault (then nothing moves).
    std::shared_ptr<VaultClaim> vault_claim;

    // Runs fn(sqlite3&) -> Result<X> with the database lock held for the whole call and gives its
    // result; Error("database not initialized") when no database is open, the poisoned-lock
    // error when a earlier holder failed. Must not be called with the configuration lock held.
    template <typename F>
    auto with_db(F&& fn) -> std::invoke_result_t<F, sqlite3&> {
        using R = std::invoke_result_t<F, sqlite3&>;
        static_assert(IsResult<R>::value, "database operations return a Result");
        return db.with([&](DbConnection& connection) -> R {
            if (!connection) return Error(k_database_not_initialized);
            return fn(*connection);
        });
    }

    // Whether a database is open (false also on a poisoned lock).
    bool has_db() const;

    // Puts a newly opened connection in force; the one it replaces is closed after the lock is
    // released, so other threads do not wait for the close. On a poisoned lock the new connection
    // is closed and the error returned.
    Result<void> install_db(DbConnection connection);

    // A copy of the configuration in force, taken under its lock and released at once.
    Result<HalvoConfig> copy_config() const;
};

// Stores a changed configuration while the caller holds the configuration-update lock (`held`,
// taken for state.config_path): writes the file at state.config_path (write_config_json: the
// normalised record), then puts `config`, as passed, in force under the configuration lock.
// Callers pass a record in normal form, made from a copy of the record in force taken under the
// same update lock. On failure the record in force and the file are unchanged (no temporary file
// remains) and the error's message is the outermost text: "writing tmp {tmp}", "renaming
// {tmp} -> {path}", or the system's text when the folder cannot be created.
Result<void> save_config(AppState& state, HalvoConfig config, const ConfigUpdateLock& held);

// Claims the configured notes folder for this process, as the desktop start-up does, and keeps
// the claim in state.vault_claim (made when null) for set_config to move. A missing notes folder
// is not claimed and not created. Errors: VaultClaim::claim's ("Failed to start Halvo because the
// vault is in use: vault is already owned by another Halvo process (...)" while another process
// holds it), the poisoned-lock text. Call before the state is shared.
Result<void> claim_configured_vault(AppState& state);

// Copy, change, save, put back, all under the configuration-update lock, so no other update (in
// this process or another one) lands between the copy and the save:
// - takes the lock for state.config_path (its errors: see ConfigUpdateLock::acquire);
// - copies the record in force (error: the poisoned-lock text);
// - runs change(record); its error is returned as it is and nothing is saved;
// - normalises the result; when it equals the record in force nothing is written;
// - otherwise saves it (save_config's errors, in the save's form).
// Success returns the record in force afterwards. `change` runs with the update lock held: it must
// not call update_config or set_config (that call fails with the nesting text), and it should not
// block on the network. Any thread.
Result<HalvoConfig> update_config(AppState& state, const std::function<Result<void>(HalvoConfig&)>& change);

}  // namespace halvo
