/*
 * Compares each note on disk with its stored hash, reusing one prepared statement, and stops at
 * the first mismatch; an empty set matches.
 */
#include "watcher/index_freshness.h"

#include <sys/stat.h>

#include <optional>
#include <string>

#include "core/sha256.h"
#include "index/index_records.h"
#include "index/sqlite_connection.h"
#include "sync/markdown_files.h"
#include "sync/path_text.h"

namespace halvo {

namespace {

bool exists_on_disk(const std::filesystem::path& path) {
    struct stat info {};
    // lstat does not follow links, so a link whose target is gone still counts as present.
    return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

Result<bool> notes_match_index(sqlite3& db, const std::set<std::filesystem::path>& notes) {
    auto statement = TRY(prepare_statement(db, "SELECT content_hash FROM files WHERE file_path=?1"));
    for (const auto& path : notes) {
        // SQLite refuses new bindings on a statement that is still mid-row, so the previous path's
        // query is reset first.
        statement.reset();
        TRY(statement.bind_all({path_text_lossy(path)}));
        std::optional<std::string> stored = TRY(next_string_row(statement));
        if (!exists_on_disk(path)) {
            if (stored) return false;
            continue;
        }
        auto text = read_note_text(path);
        if (!text.ok() || !stored || *stored != sha256_hex(text.value())) return false;
    }
    return true;
}

}  // namespace halvo
