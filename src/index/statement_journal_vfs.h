// The file layer every connection of this process opens its files through: the platform's own,
// except for statement journals, whose writes it cuts into pieces the platform's layer can take.
//
// A statement journal starts in memory and moves to a temporary file past the size set with
// SQLITE_CONFIG_STMTJRNL_SPILL, copied there in one write of up to that size. SQLite's unix file
// layer (3.40) keeps only the low 17 bits of a write's length, so a copy of 128 KiB or more failed
// with "database or disk is full", and with it the statement.
#pragma once

#include "core/result.h"

namespace halvo {

// Registers the file layer as the process's default, once; later calls do nothing. Connections
// opened before keep the layer they have. Any thread may call it; it starts SQLite, so settings
// SQLite takes only before it starts must come first.
// Error: "registering the statement journal file layer" with SQLite's message (no default file
// layer to wrap, or out of memory).
Result<void> register_statement_journal_vfs();

}  // namespace halvo
