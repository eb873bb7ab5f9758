// Opening the index database: the one way a connection to it is made.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/result.h"
#include "index/database.h"

namespace halvo {

// Opens (creating when missing) the database file at `path`, already resolved by the caller, and
// migrates it to the latest schema version. `dimensions` is the width `blocks_vec` gets when it has
// to be created; an existing table keeps its own width.
//
// Before opening it creates the missing folders of `path`, registers the statement journal file
// layer as SQLite's default (statement_journal_vfs.h) and registers the vec0 extension. The
// connection is read-write, accepts URI file names, has no mutex of its own (the caller serialises
// every use), extended result codes, a 5000 ms busy timeout, WAL journaling, synchronous=NORMAL,
// foreign keys on, and reads the file through a memory map of up to 1 GiB (mmap_size). The
// write-ahead log's file is cut back to k_log_size_limit whenever the log starts over
// (journal_size_limit), and a log found larger than that (left by a crash or an older program) is
// copied into the database and truncated once the file is migrated.
//
// Success: the caller owns the connection; dropping it closes it. Each call yields an independent
// connection. Errors (outermost text; the cause is kept in the chain): "creating db dir {folder}";
// "registering the statement journal file layer"; "loading vector extension"; "opening db {path}";
// SQLite's message for the PRAGMAs, the `blocks_vec` existence test and a version insert; "healing
// missing blocks_vec table"; a step's "applying schema v{n} ...". On error the connection is closed; steps applied before stay applied.
Result<Database> open_database(const std::filesystem::path& path, uint32_t dimensions);

inline constexpr int64_t k_log_size_limit = int64_t(64) << 20;

// The start-up form: open_database, then the diagnostic-log line "database_opened" (INFO, target
// "app") with `db_path`, `ok` and `embedding_dimensions`. A failure gives none, and the
// application goes on without an index connection.
std::optional<Database> open_startup_database(const std::filesystem::path& path, uint32_t dimensions);

}  // namespace halvo
