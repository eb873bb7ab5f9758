/*
 * Begins a transaction only when SQLite reports autocommit mode, so a caller's open transaction is
 * joined and left for that caller to end.
 */
#include "index/read_transaction.h"

#include <sqlite3.h>

#include "index/sqlite_connection.h"

namespace halvo {

ReadTransaction::~ReadTransaction() {
    if (m_open) (void)execute_statements(m_db, "ROLLBACK");
}

Result<bool> ReadTransaction::begin_unless_open() {
    if (!sqlite3_get_autocommit(&m_db)) return false;
    TRY(execute_statements(m_db, "BEGIN"));
    m_open = true;
    return true;
}

Result<void> ReadTransaction::finish() {
    if (!m_open) return {};
    m_open = false;
    return execute_statements(m_db, "COMMIT");
}

}  // namespace halvo
