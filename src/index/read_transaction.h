// One read transaction around a run of statements when the caller has none, so that every
// statement of the run sees one state of the database. Rolls back unless finished. Used on the
// connection's thread by whoever holds it; must not outlive the connection.
#pragma once

#include "core/result.h"

struct sqlite3;

namespace halvo {

class ReadTransaction {
public:
    explicit ReadTransaction(sqlite3& db) : m_db(db) {}
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;
    ~ReadTransaction();
    // True when this object opened the transaction, false when the caller's was already open.
    // Error: SQLite's.
    Result<bool> begin_unless_open();
    // Commits the transaction this object opened (nothing otherwise). Error: SQLite's.
    Result<void> finish();

private:
    sqlite3& m_db;
    bool m_open = false;
};

}  // namespace halvo
