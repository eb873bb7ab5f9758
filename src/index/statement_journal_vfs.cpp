#include "index/statement_journal_vfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <mutex>

namespace halvo {

namespace {

// Well below the 128 KiB the platform's file layer can take in one write; a journal's pages are
// at most 64 KiB each, so its ordinary writes pass whole.
constexpr int k_journal_write_piece = 64 << 10;

constexpr const char* k_vfs_name = "halvo-statement-journal";

// Invariant: set once, under the registration's once_flag, before the layer is registered.
sqlite3_vfs* g_platform_vfs = nullptr;
sqlite3_vfs g_vfs{};

// A statement journal: the platform's file lies right after this header, in the space SQLite
// allocates for each file (szOsFile).
struct JournalFile {
    sqlite3_file base;
    sqlite3_file* platform;
};

sqlite3_file* platform_of(sqlite3_file* file) { return reinterpret_cast<JournalFile*>(file)->platform; }

int journal_close(sqlite3_file* file) {
    sqlite3_file* platform = platform_of(file);
    return platform->pMethods->xClose(platform);
}

int journal_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    sqlite3_file* platform = platform_of(file);
    return platform->pMethods->xRead(platform, buffer, amount, offset);
}

int journal_write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
    sqlite3_file* platform = platform_of(file);
    const char* bytes = static_cast<const char*>(buffer);
    while (amount > 0) {
        const int piece = std::min(amount, k_journal_write_piece);
        if (int rc = platform->pMethods->xWrite(platform, bytes, piece, offset); rc != SQLITE_OK) return rc;
        bytes += piece;
        amount -= piece;
        offset += piece;
    }
    return SQLITE_OK;
}

int journal_truncate(sqlite3_file* file, sqlite3_int64 size) {
    sqlite3_file* platform = platform_of(file);
    return platform->pMethods->xTruncate(platform, size);
}

int journal_sync(sqlite3_file* file, int flags) {
    sqlite3_file* platform = platform_of(file);
    return platform->pMethods->xSync(platform, flags);
}

int journal_file_size(sqlite3_file* file, sqlite3_int64* size) {
    sqlite3_file* platform = platform_of(file);
    return platform->pMethods->xFileSize(platform, size);
}

int journal_lock(sqlite3_file* file, int level) {
    sqlite3_file* platform = platform_of(file);
    return platform->pMethods->xLock(platform, level);
}

int journal_unlock(sqlite3_file* file, int level) {
    sqlite3_file* platform = platform_of(file);
    return platform->pMethods->xUnlock(platform, level);
}

int journal_check_reserved_lock(sqlite3_file* file, int* reserved) {
    sqlite3_file* platform = platform_of(file);
    return platform->pMethods->xCheckReservedLock(platform, reserved);
}

int journal_file_control(sqlite3_file* file, int op, void* arg) {
    sqlite3_file* platform = platform_of(file);
    return platform->pMethods->xFileControl(platform, op, arg);
}

int journal_sector_size(sqlite3_file* file) {
    sqlite3_file* platform = platform_of(file);
    return platform->pMethods->xSectorSize(platform);
}

int journal_device_characteristics(sqlite3_file* file) {
    sqlite3_file* platform = platform_of(file);
    return platform->pMethods->xDeviceCharacteristics(platform);
}

// Version 1: a statement journal is never shared memory nor mapped, so it needs none of the later
// methods.
const sqlite3_io_methods k_journal_methods = {
    1,
    journal_close,
    journal_read,
    journal_write,
    journal_truncate,
    journal_sync,
    journal_file_size,
    journal_lock,
    journal_unlock,
    journal_check_reserved_lock,
    journal_file_control,
    journal_sector_size,
    journal_device_characteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Every other file is the platform's own, opened in place, with its own methods.
int open_file(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    if (!(flags & SQLITE_OPEN_SUBJOURNAL)) return g_platform_vfs->xOpen(g_platform_vfs, name, file, flags, out_flags);
    auto* journal = reinterpret_cast<JournalFile*>(file);
    journal->platform = reinterpret_cast<sqlite3_file*>(journal + 1);
    journal->platform->pMethods = nullptr;
    const int rc = g_platform_vfs->xOpen(g_platform_vfs, name, journal->platform, flags, out_flags);
    // SQLite closes a file whose open failed only when it has methods; so does this layer.
    journal->base.pMethods = journal->platform->pMethods ? &k_journal_methods : nullptr;
    return rc;
}

int register_once() {
    g_platform_vfs = sqlite3_vfs_find(nullptr);
    if (!g_platform_vfs) return SQLITE_ERROR;
    // The platform's other methods take its own private data, which the copy keeps.
    g_vfs = *g_platform_vfs;
    g_vfs.pNext = nullptr;
    g_vfs.zName = k_vfs_name;
    g_vfs.szOsFile = static_cast<int>(sizeof(JournalFile)) + g_platform_vfs->szOsFile;
    g_vfs.xOpen = open_file;
    return sqlite3_vfs_register(&g_vfs, 1);
}

}  // namespace

Result<void> register_statement_journal_vfs() {
    static std::once_flag once;
    static int registered = SQLITE_OK;
    std::call_once(once, [] { registered = register_once(); });
    if (registered != SQLITE_OK)
        return Error(sqlite3_errstr(registered)).context("registering the statement journal file layer");
    return {};
}

}  // namespace halvo
