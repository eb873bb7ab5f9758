#include "sync/vault_sync.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "core/freed_memory.h"
#include "core/sha256.h"
#include "core/write_atomic.h"
#include "index/migrations.h"
#include "index/sqlite_connection.h"
#include "index/statement_cache.h"
#include "index/title_keys.h"
#include "parser/blocks.h"
#include "sync/markdown_files.h"
#include "sync/note_pipeline.h"
#include "sync/page_rows.h"
#include "sync/path_text.h"
#include "sync/run_settings.h"
#include "sync/vault_walk.h"
#include "sync/write_back_target.h"

namespace halvo {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Notes re-indexed per batch transaction; a commit between batches bounds the write-ahead log and
// lets readers on other connections see the progress of a long first sync.
constexpr size_t k_notes_per_batch = 1000;

uint64_t elapsed_ms(Clock::time_point start) {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

struct FileToSync {
    fs::path path;
    bool replace_existing = false;
    std::optional<std::string> existing_page_id;
};

void record_error(SyncResult& result, std::string path_text, const Error& error) {
    result.errors.push_back({std::move(path_text), error.message()});
}

// Writes a parsed note: its text back to the file when it changed, then its rows in one
// transaction (or savepoint of the batch). `text_hash`, when given, is sha256_hex of `text`.
Result<void> store_note(const VaultSyncContext& context, PageRows& rows, const FileToSync& file,
                        const std::string& text, const ParsedNote& note, const std::vector<std::string>& block_hashes,
                        SyncResult& result, std::vector<PageToEmbed>& to_embed, const std::string* text_hash = nullptr) {
    const std::string& path_text = note.file_path;
    const WriteBack written = TRY(write_back_note(context.notes_dir, file.path, text, note.text));
    // A read-only note is indexed from the text as read; the run reports why its ids are missing.
    if (written.refused) record_error(result, path_text, *written.refused);
    const std::string* final_text = written.text;
    const std::string file_hash = final_text == &text && text_hash ? *text_hash : sha256_hex(*final_text);
    const std::string& page_id = note.blocks.front().id;

    TRY(rows.in_transaction([&]() -> Result<void> {
        if (file.replace_existing && file.existing_page_id) TRY(rows.delete_page(*file.existing_page_id, path_text));
        return rows.insert_note(note, block_hashes, path_text, file_hash);
    }));
    rows.note_stored(note);

    if (context.embedding_client) to_embed.push_back({page_id, path_text});
    if (file.replace_existing)
        ++result.updated;
    else
        ++result.added;
    return {};
}

// sync_file with the text already read.
Result<void> sync_note_text(const VaultSyncContext& context, PageRows& rows, const FileToSync& file,
                            const std::string& text, SyncResult& result, std::vector<PageToEmbed>& to_embed) {
    const std::string path_text = path_text_lossy(file.path);
    IndexBlockIdClaims claims(rows, file.existing_page_id);
    std::optional<std::string_view> existing_page_id;
    if (file.existing_page_id) existing_page_id = *file.existing_page_id;
    ParsedNote note = parse_markdown(path_text, text, existing_page_id, claims, context.managed_layout);
    if (claims.error()) return *claims.error();
    return store_note(context, rows, file, text, note, block_content_hashes(note), result, to_embed);
}

// A note parsed ahead: its parse stands when every id it claimed is still free now that the notes
// before it are written; otherwise (or when it has no parse) it is parsed here against the index.
Result<void> sync_prepared_note(const VaultSyncContext& context, PageRows& rows, const FileToSync& file,
                                const PreparedNote& prepared, SyncResult& result, std::vector<PageToEmbed>& to_embed) {
    IndexBlockIdClaims claims(rows, file.existing_page_id);
    if (!prepared.note || !claims_still_free(prepared.claimed, claims)) {
        if (claims.error()) return *claims.error();
        return sync_note_text(context, rows, file, prepared.text, result, to_embed);
    }
    return store_note(context, rows, file, prepared.text, *prepared.note, prepared.block_hashes, result, to_embed,
                      &prepared.text_hash);
}

Result<void> sync_listed_file(const VaultSyncContext& context, PageRows& rows, const FileToSync& file,
                              SyncResult& result, std::vector<PageToEmbed>& to_embed) {
    const std::string text = TRY(read_note_text(file.path));
    return sync_note_text(context, rows, file, text, result, to_embed);
}

// Runs one note's work. An exception thrown inside (std::bad_alloc under a memory limit, a
// library's) becomes that note's error: unwinding further would poison the database lock of
// every later caller and, from the watcher's thread, end the process.
template <typename Work>
auto guard_note_work(Work&& work) -> decltype(work()) {
    try {
        return work();
    } catch (const std::exception& e) {
        return Error(e.what());
    } catch (...) {
        return Error("unknown exception");
    }
}

// A note reached through a link is synced after every other note, so the note the link leads to
// (when the walk finds it too) has written its ids first and both index rows settle in one run.
class LinkedNotes {
public:
    explicit LinkedNotes(const fs::path& notes_dir) {
        std::error_code error;
        m_vault_real = fs::canonical(notes_dir, error);
    }
    const fs::path& vault_real() const { return m_vault_real; }
    void defer(FileToSync file) { m_deferred.push_back(std::move(file)); }
    const std::vector<FileToSync>& deferred() const { return m_deferred; }

private:
    fs::path m_vault_real;
    std::vector<FileToSync> m_deferred;
};

// Commits the batch after every `notes_per_batch` notes and opens the next one.
class BatchedRows {
public:
    BatchedRows(PageRows& rows, size_t notes_per_batch) : m_rows(rows), m_notes_per_batch(notes_per_batch) {}
    // A run that ends early keeps the notes it finished, as per-note transactions would.
    ~BatchedRows() { (void)m_rows.commit_batch(); }
    Result<void> begin() { return m_rows.begin_batch(); }
    Result<void> note_done() {
        if (++m_notes < m_notes_per_batch) return {};
        m_notes = 0;
        TRY(m_rows.commit_batch());
        return m_rows.begin_batch();
    }

private:
    PageRows& m_rows;
    size_t m_notes_per_batch;
    size_t m_notes = 0;
};

std::atomic<bool> g_empty_index_shortcuts{true};

// How a full run writes: a run into an empty index only inserts, so it builds the whole index in
// one transaction, with block ids checked in memory, the full-text rows added once at its end,
// and the secondary indexes dropped and built again at its end; each link goes in with its note,
// pointing at its page when that is stored already, and the others get theirs before those
// indexes are built (PageRows::hold_links). A crash then leaves the empty index as it
// was. Any other run commits every k_notes_per_batch notes and resolves links after its last batch.
class FullRun {
public:
    FullRun(sqlite3& db, PageRows& rows, bool empty_index)
        : m_db(db), m_rows(rows), m_cold(takes_shortcuts(empty_index)) {}

    static bool takes_shortcuts(bool empty_index) { return empty_index && g_empty_index_shortcuts.load(); }
    // The connection's cache for the run (RunSettings).
    static int64_t cache_kib(bool empty_index) {
        return takes_shortcuts(empty_index) ? RunSettings::k_empty_index_cache_kib : RunSettings::k_run_cache_kib;
    }

    size_t notes_per_batch() const { return m_cold ? std::numeric_limits<size_t>::max() : k_notes_per_batch; }

    // Before the first batch opens.
    Result<void> prepare() {
        if (!m_cold) return {};
        TRY(m_rows.defer_full_text());
        m_rows.track_ids_in_memory();
        m_rows.hold_links();
        return {};
    }
    // Once the first batch is open.
    Result<void> batch_opened() {
        if (!m_cold) return {};
        PageRows* rows = &m_rows;
        return m_rows.drop_secondary_indexes([rows] { return rows->resolve_held_links(); });
    }
    // Once every note is in, before the last batch commits (and builds the dropped indexes).
    void notes_done() { m_rows.stop_tracking_ids(); }
    // After the last batch is committed; `changed` tells whether the run changed any row.
    Result<void> finish(bool changed) {
        // A cold run resolved inside its transaction. Every run that changes no row leaves no
        // link that a page could take: each earlier run (and each single-note writer) resolved
        // after its own changes. Skipping spares a scan of every unresolved link and tag on the
        // most frequent run, the one that finds nothing new.
        if (m_cold || !changed) return {};
        return resolve_dangling_links(m_db);
    }

private:
    sqlite3& m_db;
    PageRows& m_rows;
    bool m_cold;
};

Result<void> remove_page_rows(PageRows& rows, const FileRecord& record, std::string_view path_text) {
    return rows.in_transaction([&] { return rows.delete_page(record.page_id, path_text); });
}

// A worker's steps for one file, on the caller's thread: read, compare, test for a link, parse
// (against the index, so its claims stand).
PreparedNote prepare_here(const VaultSyncContext& context, const LinkedNotes& linked, const NoteJob& job) {
    PreparedNote out;
    auto text = read_note_text(job.path);
    if (!text.ok()) {
        out.state = PreparedNote::State::Unreadable;
        out.read_error = text.release_error();
    } else if (job.record && job.record->content_hash == sha256_hex(text.value())) {
        out.state = PreparedNote::State::Unchanged;
    } else if (reached_through_link(context.notes_dir, linked.vault_real(), job.path)) {
        out.state = PreparedNote::State::ThroughLink;
    } else {
        // Left without a parse: sync_prepared_note parses it on this thread.
        out.state = PreparedNote::State::Again;
        out.text = std::move(text).release_value();
    }
    return out;
}

// Syncs each listed note in list order (notes reached through a link last): unreadable ones become
// errors, unchanged ones are skipped, the others are written. Reading, hashing and parsing run
// ahead on worker threads; every database step and write-back happens here. Errors: a failed
// batch commit.
Result<void> sync_listed_notes(const VaultSyncContext& context, PageRows& rows, BatchedRows& batch,
                               const std::vector<NoteJob>& jobs, SyncResult& result,
                               std::vector<PageToEmbed>& to_embed) {
    LinkedNotes linked(context.notes_dir);
    NotePipeline pipeline(jobs, {context.notes_dir, linked.vault_real(), context.managed_layout});
    for (size_t i = 0; i < jobs.size(); ++i) {
        const NoteJob& job = jobs[i];
        PreparedNote& prepared = pipeline.take(i);
        bool stored = false;
        auto synced = guard_note_work([&]() -> Result<void> {
            if (prepared.state == PreparedNote::State::Again) prepared = prepare_here(context, linked, job);
            if (prepared.state == PreparedNote::State::Unreadable) return *prepared.read_error;
            if (prepared.state == PreparedNote::State::Unchanged) return {};
            FileToSync file{job.path, false, std::nullopt};
            if (job.record) file = FileToSync{job.path, true, job.record->page_id};
            if (prepared.state == PreparedNote::State::ThroughLink) {
                linked.defer(std::move(file));
                return {};
            }
            stored = true;
            return sync_prepared_note(context, rows, file, prepared, result, to_embed);
        });
        if (!synced.ok()) record_error(result, job.path_text, synced.error());
        if (stored) TRY(batch.note_done());
    }
    for (const auto& file : linked.deferred()) {
        auto synced = guard_note_work([&] { return sync_listed_file(context, rows, file, result, to_embed); });
        if (!synced.ok()) record_error(result, path_text_lossy(file.path), synced.error());
        TRY(batch.note_done());
    }
    return {};
}

// The notes of the walk, in its order. The path text keys a note's `files` row and, outside the
// managed layout, makes its page id; two file names that differ only in bytes that are not UTF-8
// share it. The first in walk order is the note; each later one is an error at every run rather
// than a fight over one row (or a UNIQUE failure) between the two.
std::vector<NoteJob> listed_note_jobs(const fs::path& notes_dir, SyncResult& result) {
    std::vector<NoteJob> jobs;
    bool any_lossy = false;
    for (auto& path : list_markdown_files(notes_dir)) {
        std::string path_text = path_text_lossy(path);
        any_lossy = any_lossy || path_text != path.native();
        jobs.push_back({std::move(path), std::move(path_text), std::nullopt});
    }
    if (!any_lossy) return jobs;
    // A name that is valid text keeps its text; among the others the first in walk order does.
    const auto lossy = [](const NoteJob& job) { return job.path_text != job.path.native(); };
    std::unordered_set<std::string> taken;
    for (const auto& job : jobs)
        if (!lossy(job)) taken.insert(job.path_text);
    std::erase_if(jobs, [&](const NoteJob& job) {
        if (!lossy(job) || taken.insert(job.path_text).second) return false;
        record_error(result, job.path_text,
                     Error(job.path_text + " differs from another note's path only in bytes that are not UTF-8"));
        return true;
    });
    return jobs;
}

}  // namespace

Result<void> sync_file(const VaultSyncContext& context, sqlite3& db, const fs::path& path, SyncResult& result,
                       bool replace_existing, const std::optional<std::string>& existing_page_id,
                       std::vector<PageToEmbed>& to_embed) {
    return guard_note_work([&]() -> Result<void> {
        PageRows rows = TRY(PageRows::prepare(db));
        return sync_listed_file(context, rows, FileToSync{path, replace_existing, existing_page_id}, result, to_embed);
    });
}

namespace {

Result<SyncResult> sync_vault_unguarded(const VaultSyncContext& context, sqlite3& db, std::vector<PageToEmbed>& to_embed) {
    const auto start = Clock::now();
    SyncResult result;
    TRY(require_notes_folder(context.notes_dir));
    std::vector<NoteJob> jobs = listed_note_jobs(context.notes_dir, result);
    auto indexed = TRY(load_file_rows(db));
    const bool cold = TRY(index_is_empty(db));
    for (auto& job : jobs) {
        // What stays in `indexed` after the walk is the rows whose file has gone.
        if (auto row = indexed.find(job.path_text); row != indexed.end()) {
            job.record = std::move(row->second);
            indexed.erase(row);
        }
    }
    std::optional<RunJournal> journal;
    if (FullRun::takes_shortcuts(cold)) journal.emplace(db);
    RunSettings settings(db, FullRun::cache_kib(cold));
    PageRows rows = TRY(PageRows::prepare(db));
    FullRun run(db, rows, cold);
    TRY(run.prepare());
    BatchedRows batch(rows, run.notes_per_batch());
    TRY(batch.begin());
    TRY(run.batch_opened());
    // Vanished files go first: a note renamed outside the application (or a folder spelt another
    // way) then finds its block ids free and keeps them, and every reference to them.
    for (const auto& [path_text, record] : indexed) {
        if (auto removed = remove_page_rows(rows, record, path_text); removed.ok())
            ++result.removed;
        else
            record_error(result, path_text, removed.error());
        TRY(batch.note_done());
    }
    TRY(sync_listed_notes(context, rows, batch, jobs, result, to_embed));
    run.notes_done();
    TRY(rows.commit_batch());
    TRY(run.finish(result.added + result.updated + result.removed > 0));
    result.duration_ms = elapsed_ms(start);
    return result;
}

}  // namespace

Result<SyncResult> sync_vault(const VaultSyncContext& context, sqlite3& db, std::vector<PageToEmbed>& to_embed) {
    auto synced = guard_note_work([&] { return sync_vault_unguarded(context, db, to_embed); });
    release_freed_memory();
    return synced;
}

namespace {

// The links a change of some pages can make resolvable: the pages' own links, and the unresolved
// links whose target is a title those pages had or have now (a link to a page that went lost its
// target and may find another page of that title). Every other unresolved link still matches no
// page, since every earlier run resolved what it could.
struct TouchedLinks {
    std::set<std::string> page_ids;
    std::set<std::string> titles;  // keys (normalized_title)
};

Result<void> note_page_title(sqlite3& db, const std::string& page_id, TouchedLinks& touched) {
    // From the title itself rather than its stored key, which another program may have left out.
    auto query = TRY(prepare_cached(db, "SELECT content FROM blocks WHERE id=?1 AND is_page=1"));
    TRY(query->bind(1, page_id));
    if (TRY(query->step())) touched.titles.insert(normalized_title(TRY(query->text_view(0))));
    return {};
}

// resolve_dangling_links, over the touched links alone. When several pages match, a search of
// the title index meets the lowest rowid first: the page resolve_dangling_links picks.
Result<void> resolve_touched_links(sqlite3& db, const TouchedLinks& touched) {
    const std::string match = "SELECT id FROM blocks WHERE is_page=1 AND blocks.title_key=links.target_key";
    const auto head = [&](std::string_view unresolved) {
        return "UPDATE links SET target_block_id=(" + match + " LIMIT 1) WHERE " + std::string(unresolved) +
               " AND EXISTS (" + match + ") AND ";
    };
    // The unary plus keeps the planner off the index of target ids, where every unresolved link
    // (every tag among them) shares the key NULL, and on the source index: a handful of rows
    // instead of hundreds of thousands.
    auto by_source = TRY(prepare_cached(db, head("+target_block_id IS NULL AND +link_type IN ('wiki-link','block-ref')") +
                                                "source_block_id IN (SELECT id FROM blocks WHERE page_id=?1)"));
    for (const auto& page_id : touched.page_ids) {
        by_source->reset();
        TRY(by_source->bind(1, page_id));
        TRY(by_source->run());
    }
    // The condition of the unresolved-target index, so each title is one index search.
    auto by_title = TRY(prepare_cached(
        db, head("target_block_id IS NULL AND link_type IN ('wiki-link','block-ref')") + "target_key=?1"));
    for (const auto& title : touched.titles) {
        by_title->reset();
        TRY(by_title->bind(1, title));
        TRY(by_title->run());
    }
    return {};
}

// A changed path as sync_vault's walk would give it, or none when only a full run can tell.
struct ChangedNote {
    fs::path path;
    std::string path_text;
    bool on_disk = false;
};

constexpr std::string_view k_replacement_character = "\xEF\xBF\xBD";

std::optional<ChangedNote> as_walk_gives_it(const VaultSyncContext& context, const fs::path& vault_real,
                                            const fs::path& changed) {
    const fs::path relative = changed.lexically_normal().lexically_relative(context.notes_dir);
    if (relative.empty() || !is_note_path(relative)) return std::nullopt;
    for (const auto& part : relative.parent_path()) {
        if (part == ".." || part == "." || is_skipped_folder_name(part.native())) return std::nullopt;
    }
    ChangedNote note{context.notes_dir / relative, {}, false};
    note.path_text = path_text_lossy(note.path);
    if (note.path_text != note.path.native() || note.path_text.find(k_replacement_character) != std::string::npos)
        return std::nullopt;
    struct stat info {};
    note.on_disk = ::lstat(note.path.c_str(), &info) == 0;
    if (!note.on_disk) return note;
    if (folder_identity(note.path) || reached_through_link(context.notes_dir, vault_real, note.path)) return std::nullopt;
    return note;
}

}  // namespace

Result<ChangedNotesOutcome> sync_changed_notes(const VaultSyncContext& context, sqlite3& db,
                                               const std::set<fs::path>& paths, SyncResult& result,
                                               std::vector<PageToEmbed>& to_embed) {
    return guard_note_work([&]() -> Result<ChangedNotesOutcome> {
        const auto start = Clock::now();
        TRY(require_notes_folder(context.notes_dir));
        std::error_code error;
        const fs::path vault_real = fs::canonical(context.notes_dir, error);
        // The set orders paths element by element, as the walk lists them.
        std::vector<ChangedNote> notes;
        for (const auto& changed : paths) {
            auto note = as_walk_gives_it(context, vault_real, changed);
            if (!note) return ChangedNotesOutcome::NeedsFullSync;
            notes.push_back(std::move(*note));
        }

        // Many notes at once (a folder restored, a branch checked out) go in batches, as a full
        // run's do: a transaction of its own for each note wrote every index page its rows touch,
        // a few hundred for a note of random block ids, to the write-ahead log again per note.
        std::optional<RunSettings> settings;
        if (notes.size() > 1) settings.emplace(db);
        PageRows rows = TRY(PageRows::prepare(db));
        BatchedRows batch(rows, k_notes_per_batch);
        TRY(batch.begin());
        TouchedLinks touched;
        bool all_matched = true;
        // Gone first, as in sync_vault: a note moved elsewhere then finds its ids free.
        for (const auto& note : notes) {
            if (note.on_disk) continue;
            auto record = TRY(file_row_by_path(db, note.path_text));
            if (!record) continue;
            all_matched = false;
            TRY(note_page_title(db, record->page_id, touched));
            if (auto removed = remove_page_rows(rows, *record, note.path_text); removed.ok())
                ++result.removed;
            else
                record_error(result, note.path_text, removed.error());
            TRY(batch.note_done());
        }
        for (const auto& note : notes) {
            if (!note.on_disk) continue;
            bool stored = false;
            auto synced = guard_note_work([&]() -> Result<void> {
                const std::string text = TRY(read_note_text(note.path));
                auto record = TRY(file_row_by_path(db, note.path_text));
                if (record && record->content_hash == sha256_hex(text)) return {};
                all_matched = false;
                stored = true;
                FileToSync file{note.path, false, std::nullopt};
                if (record) {
                    file = FileToSync{note.path, true, record->page_id};
                    TRY(note_page_title(db, record->page_id, touched));
                }
                TRY(sync_note_text(context, rows, file, text, result, to_embed));
                auto stored_row = TRY(file_row_by_path(db, note.path_text));
                if (stored_row) {
                    touched.page_ids.insert(stored_row->page_id);
                    TRY(note_page_title(db, stored_row->page_id, touched));
                }
                return {};
            });
            if (!synced.ok()) {
                all_matched = false;
                record_error(result, note.path_text, synced.error());
            }
            if (stored) TRY(batch.note_done());
        }
        if (!all_matched && result.added + result.updated + result.removed > 0) TRY(resolve_touched_links(db, touched));
        TRY(rows.commit_batch());
        if (all_matched) return ChangedNotesOutcome::Unchanged;
        result.duration_ms = elapsed_ms(start);
        return ChangedNotesOutcome::Synced;
    });
}

Result<void> remove_file_from_index(sqlite3& db, std::string_view path_text) {
    const auto record = TRY(file_row_by_path(db, path_text));
    if (!record) return {};
    PageRows rows = TRY(PageRows::prepare(db));
    return remove_page_rows(rows, *record, path_text);
}

Result<void> resolve_dangling_links(sqlite3& db) {
    return execute_statements(db, resolve_dangling_links_sql());
}

Result<std::vector<std::string>> titles_linking_to_page(sqlite3& db, std::string_view page_id) {
    auto statement = TRY(prepare_statement(
        db, "SELECT DISTINCT l.target_title FROM blocks b JOIN links l ON l.target_block_id=b.id WHERE b.page_id=?1"));
    TRY(statement.bind(1, std::string(page_id)));
    std::set<std::string> seen;
    std::vector<std::string> titles;
    while (TRY(statement.step())) {
        std::string key = link_target_key(TRY(statement.text_view(0)));
        if (seen.insert(key).second) titles.push_back(std::move(key));
    }
    return titles;
}

Result<void> resolve_links_around_page(sqlite3& db, std::string_view page_id, const std::vector<std::string>& titles) {
    TouchedLinks touched;
    touched.page_ids.emplace(page_id);
    touched.titles.insert(titles.begin(), titles.end());
    TRY(note_page_title(db, *touched.page_ids.begin(), touched));
    return resolve_touched_links(db, touched);
}

namespace {

Result<SyncResult> reindex_vault_unguarded(const VaultSyncContext& context, sqlite3& db, std::vector<PageToEmbed>& to_embed) {
    TRY(require_notes_folder(context.notes_dir));
    const auto start = Clock::now();
    SyncResult result;
    TRY(execute_statements(db, "DELETE FROM files"));
    (void)execute_statements(db, "DELETE FROM blocks_vec");
    TRY(execute_statements(db, "DELETE FROM blocks WHERE is_page = 1"));

    std::vector<NoteJob> jobs = listed_note_jobs(context.notes_dir, result);
    // Every note is new to the rebuild, so it only inserts.
    const bool empty = TRY(index_is_empty(db));
    std::optional<RunJournal> journal;
    if (FullRun::takes_shortcuts(empty)) journal.emplace(db);
    RunSettings settings(db, FullRun::cache_kib(empty));
    PageRows rows = TRY(PageRows::prepare(db));
    FullRun run(db, rows, empty);
    TRY(run.prepare());
    BatchedRows batch(rows, run.notes_per_batch());
    TRY(batch.begin());
    TRY(run.batch_opened());
    TRY(sync_listed_notes(context, rows, batch, jobs, result, to_embed));
    run.notes_done();
    TRY(rows.commit_batch());
    // The rebuild resolves even when no note was added, since the links it kept may have lost
    // their pages.
    TRY(run.finish(true));
    result.duration_ms = elapsed_ms(start);
    return result;
}

}  // namespace

Result<SyncResult> reindex_vault(const VaultSyncContext& context, sqlite3& db, std::vector<PageToEmbed>& to_embed) {
    auto rebuilt = guard_note_work([&] { return reindex_vault_unguarded(context, db, to_embed); });
    release_freed_memory();
    return rebuilt;
}

void set_empty_index_shortcuts(bool enabled) { g_empty_index_shortcuts = enabled; }

}  // namespace halvo
