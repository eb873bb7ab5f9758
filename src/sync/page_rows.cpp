#include "sync/page_rows.h"

#include <unordered_map>
#include <vector>

#include "core/sha256.h"
#include "index/sqlite_connection.h"

namespace halvo {

struct PageRows::Statements {
    Statement begin;
    Statement commit;
    Statement rollback;
    Statement page_block_ids;
    std::optional<Statement> delete_vector;  // none when the vector table cannot be reached
    Statement delete_links;
    Statement delete_properties;
    Statement delete_blocks;
    Statement delete_file;
    Statement insert_block;
    Statement insert_link;
    Statement insert_property;
    Statement insert_file;
    Statement id_used;
};

Result<PageRows> PageRows::prepare(sqlite3& db) {
    auto vector_delete = prepare_statement(db, "DELETE FROM blocks_vec WHERE block_id=?1");
    std::optional<Statement> delete_vector;
    if (vector_delete.ok()) delete_vector = std::move(vector_delete).release_value();
    auto statements = std::make_shared<Statements>(Statements{
        TRY(prepare_statement(db, "BEGIN DEFERRED")),
        TRY(prepare_statement(db, "COMMIT")),
        TRY(prepare_statement(db, "ROLLBACK")),
        TRY(prepare_statement(db, "SELECT id FROM blocks WHERE page_id=?1")),
        std::move(delete_vector),
        TRY(prepare_statement(db, "DELETE FROM links WHERE source_block_id IN (SELECT id FROM blocks WHERE page_id=?1)")),
        TRY(prepare_statement(db, "DELETE FROM properties WHERE block_id IN (SELECT id FROM blocks WHERE page_id=?1)")),
        TRY(prepare_statement(db, "DELETE FROM blocks WHERE page_id=?1")),
        TRY(prepare_statement(db, "DELETE FROM files WHERE file_path=?1")),
        TRY(prepare_statement(db, "INSERT INTO blocks (id, page_id, parent_id, content, content_hash, block_type, "
                                  "depth, position, is_page) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)")),
        TRY(prepare_statement(db, "INSERT INTO links (source_block_id,target_block_id,target_title,link_type,position) "
                                  "VALUES (?1,?2,?3,?4,?5)")),
        TRY(prepare_statement(db, "INSERT OR REPLACE INTO properties (block_id,key,value,value_type) VALUES (?1,?2,?3,?4)")),
        TRY(prepare_statement(db, "INSERT OR REPLACE INTO files (file_path,page_id,content_hash,synced_at) "
                                  "VALUES (?1,?2,?3,datetime('now'))")),
        TRY(prepare_statement(db, "SELECT 1 FROM blocks WHERE id=?1 AND (?2 IS NULL OR page_id != ?2) LIMIT 1")),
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

Result<void> PageRows::begin() { return run_plain(m_statements->begin); }
Result<void> PageRows::commit() { return run_plain(m_statements->commit); }
void PageRows::rollback() { (void)run_plain(m_statements->rollback); }

Result<void> PageRows::delete_page(std::string_view page_id, std::string_view path_text) {
    const std::string page(page_id);
    Statement& ids = m_statements->page_block_ids;
    ids.reset();
    TRY(ids.bind(1, page));
    auto block_ids = collect_string_rows(ids);
    ids.reset();
    if (!block_ids.ok()) return block_ids.release_error();
    if (m_statements->delete_vector) {
        // Vectors are best-effort: a page must be re-indexable even when the vector table is not.
        for (const auto& id : block_ids.value()) (void)run_with(*m_statements->delete_vector, {id});
    }
    TRY(run_with(m_statements->delete_links, {page}));
    TRY(run_with(m_statements->delete_properties, {page}));
    TRY(run_with(m_statements->delete_blocks, {page}));
    TRY(run_with(m_statements->delete_file, {std::string(path_text)}));
    return {};
}

Result<void> PageRows::insert_note(const ParsedNote& note, std::string_view path_text, std::string_view file_hash) {
    const std::string& page_id = note.blocks.front().id;
    std::unordered_map<std::string_view, std::string_view> ids_by_key;
    ids_by_key.reserve(note.blocks.size() + 1);
    for (const auto& block : note.blocks) ids_by_key.emplace(block.key, block.id);
    ids_by_key["page"] = page_id;

    for (const auto& block : note.blocks) {
        const bool is_page = block.block_type == "page";
        SqlValue parent = nullptr;
        if (!is_page && block.parent) {
            if (auto found = ids_by_key.find(*block.parent); found != ids_by_key.end()) parent = std::string(found->second);
        }
        TRY(run_with(m_statements->insert_block,
                     {block.id, page_id, std::move(parent), block.content, sha256_hex(block.content), block.block_type,
                      int64_t(block.depth), int64_t(block.position), int64_t(is_page ? 1 : 0)}));
    }
    for (const auto& link : note.links) {
        auto source = ids_by_key.find(link.source);
        const std::string source_id(source != ids_by_key.end() ? source->second : std::string_view(page_id));
        TRY(run_with(m_statements->insert_link, {source_id, nullptr, link.target, link.link_type, int64_t(link.position)}));
    }
    for (const auto& property : note.properties) {
        TRY(run_with(m_statements->insert_property, {page_id, property.key, property.value, property.value_type}));
    }
    TRY(run_with(m_statements->insert_file, {std::string(path_text), page_id, std::string(file_hash)}));
    return {};
}

Result<bool> PageRows::id_used_elsewhere(std::string_view id, const std::optional<std::string>& page_id) {
    Statement& query = m_statements->id_used;
    query.reset();
    TRY(query.bind(1, std::string(id)));
    TRY(query.bind(2, page_id ? SqlValue(*page_id) : SqlValue(nullptr)));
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

Result<std::optional<FileRecord>> file_row_by_path(sqlite3& db, std::string_view path_text) {
    auto query = TRY(prepare_statement(db, "SELECT file_path,page_id,content_hash,synced_at FROM files WHERE file_path=?1"));
    TRY(query.bind(1, std::string(path_text)));
    if (!TRY(query.step())) return std::optional<FileRecord>();
    return std::optional<FileRecord>(TRY(file_record_from_row(query)));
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
