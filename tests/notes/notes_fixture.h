// A vault folder in a temporary directory, a real index database and the AppState that note
// commands receive, with readers of what the index holds.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "index/database.h"
#include "state/app_state.h"
#include "support/test_support.h"

namespace halvo::testing {

class NotesFixture : public ::testing::Test {
protected:
    NotesFixture();
    ~NotesFixture() override;

    const std::filesystem::path& vault() const { return m_vault; }
    std::filesystem::path note(std::string_view relative) const { return m_vault / relative; }
    std::string text(std::string_view relative) const { return read_file(note(relative)); }
    void write(std::string_view relative, std::string_view bytes) const { write_file(note(relative), bytes); }
    // A full synchronisation (managed layout unless the vault says otherwise); fails the test on error.
    void sync();
    // Stores the user's layout choice for the vault, which outranks what the vault's folders say.
    void choose_layout(VaultLayoutOwnership mode);
    // The page id of the `files` row of this vault-relative path, or "" when none.
    std::string page_id_of(std::string_view relative);
    // One text value of a query (first column of the first row), or "" when no row.
    std::string scalar(const std::string& sql);
    sqlite3& db() { return *m_database->handle(); }
    // A state with a connection of its own to the same index and the same configuration, for a
    // forked child: an SQLite connection must not be used across a fork.
    Result<std::unique_ptr<AppState>> state_of_its_own();

    TempDir m_temp;
    std::filesystem::path m_vault;
    std::optional<Database> m_database;
    std::shared_ptr<AppState> m_state;
};

}  // namespace halvo::testing
