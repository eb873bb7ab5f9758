#include "index/migrations.h"

#include <limits>

#include <fmt/format.h>

#include "core/ascii.h"
#include "index/schema_steps.h"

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

std::string normalized_title_sql(std::string_view operand) {
    return fmt::format("replace(replace(replace(lower(trim({})), '-', ' '), '_', ' '), '  ', ' ')", operand);
}

std::string normalized_title(std::string_view text) {
    // Spaces only, as SQLite's trim() in the SQL form above.
    std::string spaced(trim_bytes(text, " "));
    for (char& c : spaced) {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        else if (c == '-' || c == '_')
            c = ' ';
    }
    std::string out;
    out.reserve(spaced.size());
    for (size_t i = 0; i < spaced.size(); ++i) {
        out += spaced[i];
        if (spaced[i] == ' ' && i + 1 < spaced.size() && spaced[i + 1] == ' ') ++i;
    }
    return out;
}

Result<void> ensure_lookup_indexes(Database& db) {
    // Partial on page rows: every title comparison also asks for is_page=1, and content blocks,
    // which far outnumber pages, stay out of the index.
    // The case-folded title serves the exact-title lookups; the normalised target of unresolved
    // links serves the unresolved half of the backlink query. The unresolved wiki links, covered
    // with their source and target, serve the broken-link check, which would otherwise read every
    // unresolved row: tags, which never resolve, are most of them in a tagged vault.
    return db.execute(fmt::format("CREATE INDEX IF NOT EXISTS idx_blocks_page_title_normalized ON blocks({}) "
                                  "WHERE is_page = 1;"
                                  "CREATE INDEX IF NOT EXISTS idx_blocks_page_title_lower ON blocks(lower(content)) "
                                  "WHERE is_page = 1;"
                                  "CREATE INDEX IF NOT EXISTS idx_links_unresolved_target_normalized ON links({}) "
                                  "WHERE target_block_id IS NULL;"
                                  "CREATE INDEX IF NOT EXISTS {} ON links(source_block_id, target_title) "
                                  "WHERE target_block_id IS NULL AND link_type IN ('wiki-link','block-ref');",
                                  normalized_title_sql("content"), normalized_title_sql("target_title"),
                                  k_unresolved_wiki_links_index));
}

}  // namespace halvo
