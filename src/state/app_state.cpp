#include "state/app_state.h"

#include <sqlite3.h>

#include "config/config_file.h"
#include "config/resolve_in_dir.h"
#include "core/cached_statement_marker.h"

namespace halvo {

void DbConnectionCloser::operator()(sqlite3* db) const {
    if (!db) return;
    // Cached statements have no owner left to finalize them; with them alive the close below
    // would leave the connection allocated for good.
    // A finalize may end other statements too (a virtual table's own, once no statement uses it):
    // the list is read again from its start after each.
    for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s;) {
        const char* sql = sqlite3_sql(s);
        if (sql && std::string_view(sql).starts_with(k_cached_statement_marker)) {
            sqlite3_finalize(s);
            s = sqlite3_next_stmt(db, nullptr);
        } else {
            s = sqlite3_next_stmt(db, s);
        }
    }
    // The _v2 variant defers the close while statements are still alive instead of failing busy.
    sqlite3_close_v2(db);
}

AppState::AppState(std::filesystem::path config_path_, std::filesystem::path app_data_dir_, DbConnection db_,
                   HalvoConfig config_)
    : config_path(std::move(config_path_)),
      app_data_dir(std::move(app_data_dir_)),
      db(std::move(db_)),
      config(std::move(config_)) {}

bool AppState::has_db() const {
    auto open = db.with([](const DbConnection& connection) { return connection != nullptr; });
    return open.ok() && open.value();
}

Result<void> AppState::install_db(DbConnection connection) {
    auto swapped = db.with([&](DbConnection& current) { current.swap(connection); });
    // `connection` now holds the replaced one (or, on a poisoned lock, the new one) and closes here.
    return swapped;
}

Result<HalvoConfig> AppState::copy_config() const { return config.copy(); }

Result<void> save_config(AppState& state, HalvoConfig config, const ConfigUpdateLock&) {
    // The update lock orders the saves, so the file and the record in force come from the same one.
    TRY(write_config_json(config, state.config_path));
    return state.config.replace(std::move(config));
}

Result<void> claim_configured_vault(AppState& state) {
    HalvoConfig config = TRY(state.copy_config());
    if (!state.vault_claim) state.vault_claim = std::make_shared<VaultClaim>();
    return state.vault_claim->claim(resolve_in_dir(config.notesDir, state.app_data_dir));
}

Result<HalvoConfig> update_config(AppState& state, const std::function<Result<void>(HalvoConfig&)>& change) {
    ConfigUpdateLock held = TRY(ConfigUpdateLock::acquire(state.config_path));
    HalvoConfig before = TRY(state.copy_config());
    HalvoConfig after = before;
    TRY(change(after));
    after = normalize_config(after);
    if (after == before) return before;
    TRY(save_config(state, after, held));
    return after;
}

}  // namespace halvo
