// An owned connection to the index database, and the two schema probes every migration uses.
//
// A Database is what open_database (open_database.h) hands out: one connection, closed when the
// object goes away. It carries the vector width it was opened with, which is the width a missing
// `blocks_vec` table is created with. The connection has no mutex of its own: callers serialise
// every use (the application keeps it behind its database lock), one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "index/sqlite_statement.h"

struct sqlite3;

namespace halvo {

class Database {
public:
    // Takes ownership of an open connection.
    Database(sqlite3* db, uint32_t vector_dimensions);

    Database(Database&&) noexcept = default;
    Database& operator=(Database&&) noexcept = default;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Runs one or more statements with no parameters. Error: SQLite's message.
    Result<void> execute(std::string_view sql);
    // Prepares one statement. Error: SQLite's message.
    Result<Statement> prepare(std::string_view sql);
    // Rows changed by the last INSERT, UPDATE or DELETE.
    int64_t changes() const;

    uint32_t vector_dimensions() const { return m_vector_dimensions; }
    sqlite3* handle() const { return m_db.get(); }
    // Gives up ownership of the connection (for holders such as the application's shared slot);
    // the caller closes it with sqlite3_close_v2.
    sqlite3* release() { return m_db.release(); }

private:
    struct Closer {
        void operator()(sqlite3* db) const;
    };

    std::unique_ptr<sqlite3, Closer> m_db;
    uint32_t m_vector_dimensions;
};

// True when sqlite_master has a table of that name. Errors: SQLite's message.
Result<bool> table_exists(Database& db, std::string_view name);

// True when `table` has a column named exactly `column` ("PRAGMA table_info"). The table name is
// quoted as an identifier, so any text names a table and nothing else. Errors: SQLite's message or
// a column read error.
Result<bool> column_exists(Database& db, std::string_view table, std::string_view column);

}  // namespace halvo
