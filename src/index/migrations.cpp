#include "index/migrations.h"

#include <limits>
#include <vector>

#include <fmt/format.h>

#include "index/schema_steps.h"
#include "index/title_keys.h"

namespace halvo {

namespace {

Result<void> add_guarded_column(Database& db, const GuardedColumn& column) {
    if (TRY(column_exists(db, column.table, column.column))) return {};
    return db.execute(column.statement);
}

Result<void> run_step_statements(Database& db, const SchemaStep& step) {
    if (step.version == 2) return create_vector_table(db);
    for (const auto& column : step.guarded_columns) TRY(add_guarded_column(db, column));
    return db.execute(step.batch);
}

Result<void> record_version(Database& db, uint32_t version) {
    auto statement = TRY(db.prepare("INSERT OR IGNORE INTO schema_version (version) VALUES (?1)"));
    TRY(statement.bind(1, static_cast<int64_t>(version)));
    return statement.run();
}

Result<uint32_t> query_schema_version(Database& db) {
    if (!TRY(table_exists(db, "schema_version"))) return 0u;
    auto statement = TRY(db.prepare("SELECT COALESCE(MAX(version), 0) FROM schema_version"));
    if (!TRY(statement.step())) return 0u;
    int64_t value = TRY(statement.integer(0));
    if (value < 0 || value > std::numeric_limits<uint32_t>::max()) return Error("schema version out of range");
    return static_cast<uint32_t>(value);
}

Result<void> heal_vector_table(Database& db) {
    if (TRY(table_exists(db, "blocks_vec"))) return {};
    return create_vector_table(db).context("healing missing blocks_vec table");
}

}  // namespace

Result<void> create_vector_table(Database& db) {
    return db.execute(fmt::format(
        "CREATE VIRTUAL TABLE IF NOT EXISTS blocks_vec USING vec0(block_id TEXT PRIMARY KEY,embedding float[{}]);",
        db.vector_dimensions()));
}

uint32_t read_schema_version(Database& db) { return query_schema_version(db).value_or(0); }

Result<void> apply_schema_step(Database& db, uint32_t version) {
    const SchemaStep& step = schema_step(version);
    TRY(run_step_statements(db, step).context(std::string(step.error_text)));
    return record_version(db, version);
}

Result<void> migrate_schema(Database& db) {
    uint32_t current = read_schema_version(db);
    uint32_t first = current + 1;
    if (current >= 2) TRY(heal_vector_table(db));
    for (uint32_t version = first; version <= k_latest_schema_version; ++version) TRY(apply_schema_step(db, version));
    return {};
}

std::string resolve_dangling_links_sql() {
    // One pass over the links against a table of titles, rather than two title searches per
    // unresolved link.
    return fmt::format("UPDATE links SET target_block_id=pages.id "
                       "FROM (SELECT {} AS title, id, min(rowid) FROM blocks WHERE is_page=1 GROUP BY 1) AS pages "
                       "WHERE links.target_block_id IS NULL AND links.link_type IN ('wiki-link','block-ref') "
                       "AND {}=pages.title",
                       normalized_title_sql("content"), link_target_key_sql("links.target_title"));
}

namespace {

// The title indexes' names: one of these, then the version of the keys.
constexpr std::string_view k_page_title_key_index = "idx_blocks_page_title_key_";
constexpr std::string_view k_page_title_folded_index = "idx_blocks_page_title_folded_";
constexpr std::string_view k_unresolved_target_key_index = "idx_links_unresolved_target_key_";

// A title index of any version: older builds named theirs idx_blocks_page_title_normalized,
// idx_blocks_page_title_lower and idx_links_unresolved_target_normalized.
bool is_title_index(std::string_view name) {
    return name.starts_with("idx_blocks_page_title_") || name.starts_with("idx_links_unresolved_target_");
}

Result<std::vector<std::string>> title_indexes(Database& db) {
    auto statement = TRY(db.prepare("SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL"));
    std::vector<std::string> out;
    while (TRY(statement.step())) {
        std::string name = TRY(statement.text(0));
        if (is_title_index(name)) out.push_back(std::move(name));
    }
    return out;
}

// Links whose page does not have their key are let go, then every unresolved link takes the
// first page of its key. Two statements, each its own transaction: one large statement inside an
// open transaction journals every page it changes, which a vault of a few thousand links already
// fills past what SQLite keeps in memory. Should the second not run, the next open runs both
// again: the index that marks them done is made after.
Result<void> resolve_links_again(Database& db) {
    TRY(db.execute(fmt::format("UPDATE links SET target_block_id=NULL WHERE target_block_id IS NOT NULL "
                               "AND link_type IN ('wiki-link','block-ref') AND NOT EXISTS (SELECT 1 FROM blocks "
                               "target WHERE target.id=links.target_block_id AND target.is_page=1 AND {}={})",
                               normalized_title_sql("target.content"), link_target_key_sql("links.target_title"))));
    return db.execute(resolve_dangling_links_sql());
}

}  // namespace

Result<void> ensure_lookup_indexes(Database& db) {
    const std::string version = title_key_version();
    const std::string page_key = std::string(k_page_title_key_index) + version;
    const std::string page_folded = std::string(k_page_title_folded_index) + version;
    const std::string unresolved_key = std::string(k_unresolved_target_key_index) + version;
    bool keys_in_place = false;
    for (const auto& name : TRY(title_indexes(db))) {
        if (name == page_key) keys_in_place = true;
        if (name == page_key || name == page_folded || name == unresolved_key) continue;
        TRY(db.execute("DROP INDEX IF EXISTS \"" + name + "\""));
    }
    if (!keys_in_place) TRY(resolve_links_again(db));
    // Partial on page rows: every title comparison also asks for is_page=1, and content blocks,
    // which far outnumber pages, stay out of the index.
    // The folded title serves the exact-title lookups; the target key of unresolved links serves
    // the unresolved half of the backlink query. The unresolved wiki links, covered with their
    // source and target, serve the broken-link check, which would otherwise read every
    // unresolved row: tags, which never resolve, are most of them in a tagged vault.
    return db.execute(fmt::format("CREATE INDEX IF NOT EXISTS {} ON blocks({}) WHERE is_page = 1;"
                                  "CREATE INDEX IF NOT EXISTS {} ON blocks({}) WHERE is_page = 1;"
                                  "CREATE INDEX IF NOT EXISTS {} ON links({}) WHERE target_block_id IS NULL;"
                                  "CREATE INDEX IF NOT EXISTS {} ON links(source_block_id, target_title) "
                                  "WHERE target_block_id IS NULL AND link_type IN ('wiki-link','block-ref');",
                                  page_key, normalized_title_sql("content"), page_folded, folded_title_sql("content"),
                                  unresolved_key, link_target_key_sql("target_title"), k_unresolved_wiki_links_index));
}

}  // namespace halvo
