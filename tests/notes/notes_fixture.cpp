/*
 * Builds a throwaway vault, opens a real index beside it and wraps both in the AppState that note
 * commands take. Tests write files, run a command or sync(), then read the index back through
 * scalar() and page_id_of(). The state and the fixture share one SQLite handle, so teardown must
 * detach it from the state before the Database closes it.
 */
#include "notes/notes_fixture.h"

#include "config/resolve_in_dir.h"
#include "index/open_database.h"
#include "index/sqlite_connection.h"
#include "sync/path_text.h"
#include "sync/vault_sync.h"

namespace halvo::testing {

namespace fs = std::filesystem;

NotesFixture::NotesFixture() : m_vault(m_temp / "vault") {
    fs::create_directories(m_vault);
    auto opened = open_database(m_temp / "index.db", 3);
    if (!opened.ok()) throw std::runtime_error(opened.error().to_string());
    m_database.emplace(std::move(opened).release_value());
    HalvoConfig config;
    config.notesDir = "vault";
    config.dbPath = "index.db";
    // The state borrows the connection; the fixture's Database closes it.
    m_state = std::make_shared<AppState>(m_temp / ".halvo.json", m_temp.path(), DbConnection(m_database->handle()),
                                         config);
}

// Members are destroyed in reverse order, m_state before m_database; releasing here leaves the
// handle for the Database to close once.
NotesFixture::~NotesFixture() {
    (void)m_state->db.with_even_if_poisoned([](DbConnection& connection, bool) { (void)connection.release(); });
}

Result<std::unique_ptr<AppState>> NotesFixture::state_of_its_own() {
    auto opened = TRY(open_database(m_temp / "index.db", 3).context("opening"));
    HalvoConfig config = TRY(m_state->copy_config());
    // Unlike the constructor's borrowed handle, this one is released to the new state, which then
    // owns it.
    return std::make_unique<AppState>(m_temp / ".halvo.json", m_temp.path(), DbConnection(opened.release()), config);
}

void NotesFixture::choose_layout(VaultLayoutOwnership mode) {
    (void)m_state->config.with([&](HalvoConfig& config) {
        config.ui.vaultLayoutPreferences = {VaultLayoutPreference{config.notesDir, mode, DailyNoteFormat::Auto}};
    });
}

void NotesFixture::sync() {
    auto config = m_state->copy_config();
    ASSERT_OK(config);
    VaultSyncContext context = resolve_vault_sync_context(m_vault, config.value());
    std::vector<PageToEmbed> to_embed;
    auto result = sync_vault(context, db(), to_embed);
    ASSERT_OK(result);
    // A sync can succeed as a whole and still list files that failed, so both are checked.
    ASSERT_TRUE(result->errors.empty()) << result->errors.front().file_path << ": " << result->errors.front().error;
}

// A failed prepare comes back as text, but a failed step, no row and SQL NULL all give an empty
// string.
std::string NotesFixture::scalar(const std::string& sql) {
    auto statement = prepare_statement(db(), sql);
    if (!statement.ok()) return "error: " + statement.error().to_string();
    auto row = statement->step();
    if (!row.ok() || !row.value()) return "";
    auto value = statement->optional_text(0);
    return value.ok() && value.value() ? *value.value() : "";
}

std::string NotesFixture::page_id_of(std::string_view relative) {
    // Rows are keyed by the full path, vault folder included.
    return scalar("SELECT page_id FROM files WHERE file_path='" + path_text_lossy(note(relative)) + "'");
}

}  // namespace halvo::testing
