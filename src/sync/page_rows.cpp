#include "sync/page_rows.h"

#include <sqlite3.h>

#include <algorithm>
#include <utility>
#include <unordered_map>
#include <variant>
#include <vector>

#include "index/sqlite_connection.h"
#include "index/statement_cache.h"
#include "index/title_keys.h"
#include "sync/run_settings.h"

namespace halvo {

namespace {

// A value bound straight from the parsed note, without a copy: the text must stay in place until
// MultiRowInsert::run returns.
using BorrowedValue = std::variant<std::nullptr_t, int64_t, std::string_view>;

// Inserts many rows with one statement per chunk of rows. Each statement is a transaction step of
// its own to the full-text table's triggers, which write out their pending terms at every such
// step; one statement per note instead of one per row keeps that to a few writes per note.
// Statements come from the connection's cache: compiling one costs more than a watcher run's
// inserts, and every run of a connection uses the same few.
class MultiRowInsert {
public:
    MultiRowInsert(sqlite3& db, std::string head, std::string row) : m_db(&db), m_head(std::move(head)), m_row(std::move(row)) {}

    Result<void> run(const std::vector<BorrowedValue>& values, size_t columns) {
        const size_t rows = values.size() / columns;
        for (size_t first = 0; first < rows; first += k_rows_per_statement) {
            const size_t count = std::min(k_rows_per_statement, rows - first);
            Statement& statement = **TRY(statement_for(count));
            statement.reset();
            auto done = bind_borrowed(statement, values.data() + first * columns, count * columns);
            if (done.ok()) done = statement.run();
            statement.reset();
            // No pointer into the caller's values outlives the call.
            sqlite3_clear_bindings(statement.handle());
            TRY(std::move(done));
        }
        return {};
    }

private:
    static constexpr size_t k_rows_per_statement = 64;

    Result<void> bind_borrowed(Statement& statement, const BorrowedValue* values, size_t count) {
        sqlite3_stmt* handle = statement.handle();
        for (size_t i = 0; i < count; ++i) {
            const int index = int(i + 1);
            const int rc = std::visit(
                [&](const auto& v) -> int {
                    using T = std::decay_t<decltype(v)>;
                    if constexpr (std::is_same_v<T, std::nullptr_t>)
                        return sqlite3_bind_null(handle, index);
                    else if constexpr (std::is_same_v<T, int64_t>)
                        return sqlite3_bind_int64(handle, index, v);
                    else
                        return sqlite3_bind_text64(handle, index, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
                },
                values[i]);
            if (rc != SQLITE_OK) return sqlite_error(m_db);
        }
        return {};
    }

    Result<CachedStatement*> statement_for(size_t rows) {
        auto found = m_statements.find(rows);
        if (found != m_statements.end()) return &found->second;
        std::string sql = m_head;
        for (size_t i = 0; i < rows; ++i) sql += (i ? "," : "") + m_row;
        CachedStatement prepared = TRY(prepare_cached(*m_db, sql));
        return &m_statements.emplace(rows, std::move(prepared)).first->second;
    }

    sqlite3* m_db;
    std::string m_head;
    std::string m_row;
    std::unordered_map<size_t, CachedStatement> m_statements;
};

}  // namespace

namespace {

// The link types whose target names a page; others (tags) never get one.
bool resolves_to_page(std::string_view link_type) { return link_type == "wiki-link" || link_type == "block-ref"; }

constexpr int64_t k_temp_store_file = 1;

}  // namespace

// A run's statements, borrowed from the connection's cache for the run.
struct PageRows::Statements {
    CachedStatement begin;
    CachedStatement commit;
    CachedStatement rollback;
    CachedStatement savepoint;
    CachedStatement release;
    CachedStatement rollback_to;
    CachedStatement page_block_ids;
    CachedStatement page_block_depths;
    std::optional<CachedStatement> delete_vector;  // none when the vector table cannot be reached
    std::optional<CachedStatement> stored_vector_ids;  // none when its list of keys cannot be read
    CachedStatement delete_links;
    CachedStatement delete_properties;
    CachedStatement delete_blocks_at_depth;
    CachedStatement delete_blocks;
    CachedStatement delete_file;
    MultiRowInsert insert_blocks;
    MultiRowInsert insert_links;
    MultiRowInsert insert_properties;
    CachedStatement insert_file;
    CachedStatement id_used;
};

Result<PageRows> PageRows::prepare(sqlite3& db) {
    auto vector_delete = prepare_cached(db, "DELETE FROM blocks_vec WHERE block_id=?1");
    std::optional<CachedStatement> delete_vector;
    if (vector_delete.ok()) delete_vector.emplace(std::move(vector_delete).release_value());
    // The vector table keeps each key it holds in this table of its own.
    auto vector_ids = prepare_cached(db, "SELECT id FROM blocks_vec_rowids WHERE id IN (SELECT id FROM blocks WHERE page_id=?1)");
    std::optional<CachedStatement> stored_vector_ids;
    if (vector_ids.ok()) stored_vector_ids.emplace(std::move(vector_ids).release_value());
    auto statements = std::make_shared<Statements>(Statements{
        TRY(prepare_cached(db, "BEGIN DEFERRED")),
        TRY(prepare_cached(db, "COMMIT")),
        TRY(prepare_cached(db, "ROLLBACK")),
        TRY(prepare_cached(db, "SAVEPOINT sync_note")),
        TRY(prepare_cached(db, "RELEASE sync_note")),
        TRY(prepare_cached(db, "ROLLBACK TO sync_note")),
        TRY(prepare_cached(db, "SELECT id FROM blocks WHERE page_id=?1")),
        TRY(prepare_cached(db, "SELECT DISTINCT depth FROM blocks WHERE page_id=?1 AND is_page=0 ORDER BY depth DESC")),
        std::move(delete_vector),
        std::move(stored_vector_ids),
        TRY(prepare_cached(db, "DELETE FROM links WHERE source_block_id IN (SELECT id FROM blocks WHERE page_id=?1)")),
        TRY(prepare_cached(db, "DELETE FROM properties WHERE block_id IN (SELECT id FROM blocks WHERE page_id=?1)")),
        TRY(prepare_cached(db, "DELETE FROM blocks WHERE page_id=?1 AND is_page=0 AND depth=?2")),
        TRY(prepare_cached(db, "DELETE FROM blocks WHERE page_id=?1")),
        TRY(prepare_cached(db, "DELETE FROM files WHERE file_path=?1")),
        MultiRowInsert(db, "INSERT INTO blocks (id, page_id, parent_id, content, content_hash, block_type, depth, "
                           "position, is_page, title_key, title_folded) VALUES ", "(?,?,?,?,?,?,?,?,?,?,?)"),
        MultiRowInsert(db, "INSERT INTO links (source_block_id,target_block_id,target_title,link_type,position,"
                           "target_key) VALUES ", "(?,?,?,?,?,?)"),
        MultiRowInsert(db, "INSERT OR REPLACE INTO properties (block_id,key,value,value_type) VALUES ", "(?,?,?,?)"),
        TRY(prepare_cached(db, "INSERT OR REPLACE INTO files (file_path,page_id,content_hash,synced_at) "
                               "VALUES (?1,?2,?3,datetime('now'))")),
        TRY(prepare_cached(db, "SELECT 1 FROM blocks WHERE id=?1 AND (?2 IS NULL OR page_id != ?2) LIMIT 1")),
    });
    return PageRows(db, std::move(statements));
}

PageRows::PageRows(sqlite3& db, std::shared_ptr<Statements> statements) : m_db(&db), m_statements(std::move(statements)) {}

namespace {

// Binds `values` and runs the statement to its end, leaving it reset for the next use.
Result<void> run_with(Statement& statement, const std::vector<SqlValue>& values) {
    statement.reset();
    TRY(statement.bind_all(values));
    auto done = statement.run();
    statement.reset();
    return done;
}

Result<void> run_plain(Statement& statement) {
    statement.reset();
    auto done = statement.run();
    statement.reset();
    return done;
}

}  // namespace

Result<void> PageRows::begin() { return run_plain(m_batch_open ? *m_statements->savepoint : *m_statements->begin); }

Result<void> PageRows::commit() { return run_plain(m_batch_open ? *m_statements->release : *m_statements->commit); }

void PageRows::rollback() {
    if (!m_batch_open) {
        (void)run_plain(*m_statements->rollback);
        return;
    }
    // ROLLBACK TO keeps the savepoint open; RELEASE closes it without undoing the batch.
    (void)run_plain(*m_statements->rollback_to);
    (void)run_plain(*m_statements->release);
}

namespace {

// The full-text table follows `blocks` through this trigger; a batch that adds the full-text rows
// of its blocks itself must add exactly what it would.
constexpr std::string_view k_insert_trigger_body = "INSERT INTO blocks_fts(rowid, content) VALUES (new.rowid, new.content);";

Result<std::optional<std::string>> insert_trigger_sql(sqlite3& db) {
    auto query = TRY(prepare_statement(db, "SELECT sql FROM sqlite_master WHERE type='trigger' AND name='blocks_ai'"));
    if (!TRY(query.step())) return std::optional<std::string>();
    return query.optional_text(0);
}

// FTS5 writes its pending terms out as a new segment each time they pass its 'hashsize' (1 MiB
// unless set) and merges segments as they pile up, so one statement over a vault's blocks makes
// many segments and merges them over and over. With a larger buffer for that statement it makes
// fewer: the same terms, positions and scores, for about a third less work at 10,000 notes.
constexpr int64_t k_bulk_full_text_buffer = 16 << 20;
constexpr int64_t k_default_full_text_buffer = 1 << 20;

bool full_text_buffer_never_set(sqlite3& db) {
    auto query = prepare_statement(db, "SELECT NOT EXISTS (SELECT 1 FROM blocks_fts_config WHERE k='hashsize')");
    if (!query.ok()) return false;
    auto row = query.value().step();
    if (!row.ok() || !row.value()) return false;
    auto never = query.value().integer(0);
    return never.ok() && never.value() == 1;
}

// Adds the full-text rows of the blocks above `after_rowid` in one statement (FTS5 writes its
// pending terms out at every statement that runs its trigger, which would make a segment per
// note). A table whose buffer was never set gets the larger one for the statement and is left
// with no setting again, in the same transaction.
Result<void> insert_full_text_rows(sqlite3& db, int64_t after_rowid) {
    const bool larger_buffer = full_text_buffer_never_set(db);
    const auto set_buffer = [&](int64_t bytes) {
        return execute_statements(
            db, "INSERT INTO blocks_fts(blocks_fts, rank) VALUES('hashsize', " + std::to_string(bytes) + ")");
    };
    if (larger_buffer) TRY(set_buffer(k_bulk_full_text_buffer));
    auto insert = TRY(
        prepare_statement(db, "INSERT INTO blocks_fts(rowid, content) SELECT rowid, content FROM blocks WHERE rowid > ?1"));
    TRY(insert.bind(1, after_rowid));
    TRY(insert.run());
    if (!larger_buffer) return {};
    // Back to the default for this connection's table, then the row that records it goes.
    TRY(set_buffer(k_default_full_text_buffer));
    return execute_statements(db, "DELETE FROM blocks_fts_config WHERE k='hashsize'");
}

}  // namespace

Result<void> PageRows::defer_full_text() {
    auto sql = TRY(insert_trigger_sql(*m_db));
    if (!sql || sql->find(k_insert_trigger_body) == std::string::npos) return {};
    m_insert_trigger_sql = std::move(*sql);
    return {};
}

Result<void> PageRows::begin_batch() {
    if (m_batch_open) return {};
    TRY(run_plain(*m_statements->begin));
    m_batch_open = true;
    if (!m_insert_trigger_sql) return {};
    // Rowids only grow in a run that deletes no block, so the batch's blocks are those above the
    // largest rowid at its start, rows of rolled-back notes aside.
    auto prepared = [&]() -> Result<void> {
        auto last = TRY(prepare_statement(*m_db, "SELECT COALESCE(MAX(rowid), 0) FROM blocks"));
        TRY(last.step());
        m_batch_last_rowid = TRY(last.integer(0));
        return execute_statements(*m_db, "DROP TRIGGER blocks_ai");
    }();
    if (!prepared.ok()) {
        m_batch_open = false;
        (void)run_plain(*m_statements->rollback);
    }
    return prepared;
}

Result<void> PageRows::drop_secondary_indexes(std::function<Result<void>()> before_indexes) {
    if (!m_batch_open) return Error("no batch open");
    // The blocks' indexes of pages alone stay: keeping them up costs one entry per note, while
    // building one reads every block, long texts included, to find the pages.
    auto query = TRY(prepare_statement(*m_db,
                                       "SELECT name, sql FROM sqlite_master WHERE type='index' "
                                       "AND sql IS NOT NULL AND tbl_name IN ('blocks','properties','links') "
                                       "AND NOT (tbl_name='blocks' AND sql GLOB '* WHERE is_page = 1') "
                                       "ORDER BY tbl_name='links', rowid"));
    std::vector<std::pair<std::string, std::string>> indexes;
    while (TRY(query.step())) indexes.emplace_back(TRY(query.text(0)), TRY(query.text(1)));
    for (const auto& [name, sql] : indexes) {
        auto drop = TRY(prepare_statement(*m_db, "DROP INDEX \"" + name + "\""));
        TRY(drop.run());
        m_dropped_index_sql.push_back(sql);
    }
    m_before_indexes = std::move(before_indexes);
    return {};
}

Result<void> PageRows::restore_secondary_indexes() {
    std::vector<std::string> sql = std::exchange(m_dropped_index_sql, {});
    auto before_indexes = std::exchange(m_before_indexes, nullptr);
    if (before_indexes) TRY(before_indexes());
    if (sql.empty()) return {};
    // With temporary storage in memory SQLite's sorter allocates each record of an index build on
    // its own; with files it packs them into one buffer (up to the cache size, the rest into a
    // temporary file), which it sorts faster. Only for the builds: the statement journals stay in
    // memory. SQLite allows the change inside the transaction only while no temporary table is
    // open; otherwise the setting stays.
    RunPragma sorter_files(*m_db, "temp_store", k_temp_store_file);
    for (const auto& statement : sql) TRY(execute_statements(*m_db, statement));
    return {};
}

Result<void> PageRows::commit_batch() {
    if (!m_batch_open) return {};
    m_batch_open = false;
    auto committed = [&]() -> Result<void> {
        TRY(restore_secondary_indexes());
        if (m_insert_trigger_sql) {
            TRY(insert_full_text_rows(*m_db, m_batch_last_rowid));
            // Restored in the same transaction: no commit ever leaves the table without it.
            TRY(execute_statements(*m_db, *m_insert_trigger_sql));
        }
        return run_plain(*m_statements->commit);
    }();
    if (!committed.ok()) (void)run_plain(*m_statements->rollback);
    return committed;
}

namespace {

Result<std::vector<std::string>> page_rows_of(Statement& query, const std::string& page_id) {
    query.reset();
    TRY(query.bind(1, page_id));
    auto rows = collect_string_rows(query);
    query.reset();
    return rows;
}

}  // namespace

Result<void> PageRows::delete_page(std::string_view page_id, std::string_view path_text) {
    const std::string page(page_id);
    if (m_statements->delete_vector) {
        // Vectors are best-effort: a page must be re-indexable even when the vector table is not.
        // A delete from the vector table costs more than all the page's other rows, even for a key
        // it does not hold (most blocks), so only the keys it lists are deleted when it can tell.
        std::optional<std::vector<std::string>> keys;
        if (m_statements->stored_vector_ids) {
            if (auto listed = page_rows_of(**m_statements->stored_vector_ids, page); listed.ok())
                keys = std::move(listed).release_value();
        }
        if (!keys) keys = TRY(page_rows_of(*m_statements->page_block_ids, page));
        for (const auto& id : *keys) (void)run_with(**m_statements->delete_vector, {id});
    }
    TRY(run_with(*m_statements->delete_links, {page}));
    TRY(run_with(*m_statements->delete_properties, {page}));
    // The full-text table writes out its pending terms whenever it is given a row before one it
    // was given earlier, and a block's delete trigger runs after those of the children its delete
    // cascades to, which come after it. Deleting the deepest blocks first, one depth per
    // statement, and the page last, gives each statement's rows in order: a few writes per page
    // instead of one per block with children. The same rows go, with the same full-text deletes.
    std::vector<int64_t> depths;
    Statement& query = *m_statements->page_block_depths;
    query.reset();
    TRY(query.bind(1, page));
    while (TRY(query.step())) depths.push_back(TRY(query.integer(0)));
    query.reset();
    for (int64_t depth : depths) TRY(run_with(*m_statements->delete_blocks_at_depth, {page, depth}));
    TRY(run_with(*m_statements->delete_blocks, {page}));
    TRY(run_with(*m_statements->delete_file, {std::string(path_text)}));
    return {};
}

Result<void> PageRows::insert_note(const ParsedNote& note, const std::vector<std::string>& block_hashes,
                                   std::string_view path_text, std::string_view file_hash) {
    const std::string& page_id = note.blocks.front().id;
    std::unordered_map<std::string_view, std::string_view> ids_by_key;
    ids_by_key.reserve(note.blocks.size() + 1);
    for (const auto& block : note.blocks) ids_by_key.emplace(block.key, block.id);
    ids_by_key["page"] = page_id;

    // The keys of the page row and of each link, in a deque so the views bound to them stay put.
    std::deque<std::string> keys;
    // The page block comes first in `blocks`, and rows are inserted in order.
    std::vector<BorrowedValue> values;
    values.reserve(note.blocks.size() * 11);
    for (size_t i = 0; i < note.blocks.size(); ++i) {
        const ParsedBlock& block = note.blocks[i];
        const bool is_page = block.block_type == "page";
        BorrowedValue parent = nullptr;
        if (!is_page && block.parent) {
            if (auto found = ids_by_key.find(*block.parent); found != ids_by_key.end()) parent = found->second;
        }
        BorrowedValue title_key = nullptr, title_folded = nullptr;
        if (is_page) {
            title_key = std::string_view(keys.emplace_back(normalized_title(block.content)));
            title_folded = std::string_view(keys.emplace_back(folded_title(block.content)));
        }
        values.insert(values.end(), {std::string_view(block.id), std::string_view(page_id), parent,
                                     std::string_view(block.content), std::string_view(block_hashes.at(i)),
                                     std::string_view(block.block_type), int64_t(block.depth), int64_t(block.position),
                                     int64_t(is_page ? 1 : 0), title_key, title_folded});
    }
    TRY(m_statements->insert_blocks.run(values, 11));

    values.clear();
    if (m_held_links) m_held_links->note_pending.clear();
    // Indexes into note.links of the links whose page is not stored yet, with their keys.
    std::vector<std::pair<size_t, std::string_view>> pending;
    for (size_t i = 0; i < note.links.size(); ++i) {
        const ParsedLink& link = note.links[i];
        auto source = ids_by_key.find(link.source);
        const std::string_view source_id = source != ids_by_key.end() ? source->second : std::string_view(page_id);
        const std::string_view target_key = keys.emplace_back(link_target_key(link.target));
        BorrowedValue target = nullptr;
        if (m_held_links && resolves_to_page(link.link_type)) {
            // A page stored before is the final answer: any page of that title stored later has
            // a higher rowid.
            const auto& pages = m_held_links->page_by_title;
            if (auto page = pages.find(std::string(target_key)); page != pages.end())
                target = std::string_view(page->second);
            else
                pending.emplace_back(i, target_key);
        }
        values.insert(values.end(), {source_id, target, std::string_view(link.target), std::string_view(link.link_type),
                                     int64_t(link.position), target_key});
    }
    TRY(m_statements->insert_links.run(values, 6));
    if (!pending.empty()) {
        // A run into an empty index deletes no link, so each row takes the rowid after the last
        // and the note's links hold consecutive rowids ending at the last one inserted.
        const int64_t last = sqlite3_last_insert_rowid(m_db);
        HeldLinks& held = *m_held_links;
        for (const auto& [i, target_key] : pending)
            held.note_pending.push_back({last - int64_t(note.links.size() - 1 - i), held.keep(target_key)});
    }

    // Rows of one statement are inserted in order, so a later property of a key still replaces an
    // earlier one.
    values.clear();
    for (const auto& property : note.properties) {
        values.insert(values.end(), {std::string_view(page_id), std::string_view(property.key),
                                     std::string_view(property.value), std::string_view(property.value_type)});
    }
    TRY(m_statements->insert_properties.run(values, 4));
    TRY(run_with(*m_statements->insert_file, {std::string(path_text), page_id, std::string(file_hash)}));
    return {};
}

void PageRows::track_ids_in_memory() { m_stored_ids.emplace(); }

void PageRows::note_stored(const ParsedNote& note) {
    if (m_held_links) {
        HeldLinks& held = *m_held_links;
        for (const auto& block : note.blocks)
            if (block.block_type == "page") held.page_by_title.try_emplace(normalized_title(block.content), block.id);
        held.pending.insert(held.pending.end(), held.note_pending.begin(), held.note_pending.end());
        held.note_pending.clear();
    }
    if (!m_stored_ids) return;
    for (const auto& block : note.blocks) m_stored_ids->insert(block.id);
}

std::string_view PageRows::HeldLinks::keep(std::string_view text) {
    // Large enough that a vault's links fill a few dozen chunks.
    constexpr size_t k_chunk = size_t(1) << 20;
    if (texts.empty() || texts.back().capacity() - texts.back().size() < text.size()) {
        texts.emplace_back();
        texts.back().reserve(std::max(k_chunk, text.size()));
    }
    std::string& chunk = texts.back();
    const size_t at = chunk.size();
    chunk.append(text);
    return std::string_view(chunk).substr(at, text.size());
}

void PageRows::hold_links() { m_held_links.emplace(); }

Result<void> PageRows::resolve_held_links() {
    if (!m_held_links) return {};
    const HeldLinks held = std::move(*m_held_links);
    m_held_links.reset();
    auto update = TRY(prepare_cached(*m_db, "UPDATE links SET target_block_id=?1 WHERE rowid=?2"));
    sqlite3_stmt* handle = update->handle();
    // In rowid order, so the updates walk the table once.
    for (const HeldLink& link : held.pending) {
        auto page = held.page_by_title.find(std::string(link.target_key));
        if (page == held.page_by_title.end()) continue;
        update->reset();
        if (sqlite3_bind_text64(handle, 1, page->second.data(), page->second.size(), SQLITE_STATIC, SQLITE_UTF8) !=
                SQLITE_OK ||
            sqlite3_bind_int64(handle, 2, link.rowid) != SQLITE_OK)
            return sqlite_error(m_db);
        auto done = update->run();
        update->reset();
        TRY(std::move(done));
    }
    return {};
}

Result<bool> PageRows::id_used_elsewhere(std::string_view id, const std::optional<std::string>& page_id) {
    // Only inserting runs track ids, and their notes have no page of their own yet.
    if (m_stored_ids && !page_id) return m_stored_ids->contains(id);
    Statement& query = *m_statements->id_used;
    query.reset();
    TRY(query.bind(1, std::string(id)));
    TRY(query.bind(2, text_or_null(page_id)));
    auto found = query.step();
    query.reset();
    return found;
}

Result<std::unordered_map<std::string, FileRecord>> load_file_rows(sqlite3& db) {
    auto query = TRY(prepare_statement(db, "SELECT file_path,page_id,content_hash,synced_at FROM files"));
    std::unordered_map<std::string, FileRecord> rows;
    while (TRY(query.step())) {
        FileRecord record = TRY(file_record_from_row(query));
        std::string key = record.file_path;
        rows.emplace(std::move(key), std::move(record));
    }
    return rows;
}

Result<bool> index_is_empty(sqlite3& db) {
    auto query = TRY(prepare_statement(db, "SELECT NOT EXISTS (SELECT 1 FROM blocks) AND NOT EXISTS (SELECT 1 FROM files)"));
    TRY(query.step());
    return TRY(query.integer(0)) != 0;
}

Result<std::optional<FileRecord>> file_row_by_path(sqlite3& db, std::string_view path_text) {
    auto query = TRY(prepare_cached(db, "SELECT file_path,page_id,content_hash,synced_at FROM files WHERE file_path=?1"));
    TRY(query->bind(1, std::string(path_text)));
    if (!TRY(query->step())) return std::optional<FileRecord>();
    return std::optional<FileRecord>(TRY(file_record_from_row(*query)));
}

bool IndexBlockIdClaims::claim(std::string_view id) {
    if (m_page_id && id == *m_page_id) return false;
    auto used = m_rows.id_used_elsewhere(id, m_page_id);
    if (!used.ok()) {
        if (!m_error) m_error = used.release_error();
        return true;
    }
    return !used.value();
}

}  // namespace halvo
