#include "index/migrations.h"

#include <limits>
#include <vector>

#include <fmt/format.h>

#include "core/ascii.h"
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
    return "UPDATE links SET target_block_id=pages.id "
           "FROM (SELECT title_key, id, min(rowid) FROM blocks WHERE is_page=1 AND title_key IS NOT NULL GROUP BY 1) "
           "AS pages WHERE links.target_block_id IS NULL AND links.link_type IN ('wiki-link','block-ref') "
           "AND links.target_key=pages.title_key";
}

namespace {

// The key indexes' names: one of these, then the version of the keys. The page-title index of this
// version is made last and marks the keys as filled with this version's keys.
constexpr std::string_view k_page_title_key_index = "idx_blocks_title_key_";
constexpr std::string_view k_page_title_folded_index = "idx_blocks_title_folded_";
constexpr std::string_view k_unresolved_target_key_index = "idx_links_target_key_";
// The links whose key is missing, which the program fills at open: empty but for rows another
// program wrote. Its name must not start with the prefixes above.
constexpr std::string_view k_links_key_missing_index = "idx_links_key_missing";

// Indexes of earlier builds, which kept the keys in expressions: idx_blocks_page_title_normalized,
// idx_blocks_page_title_lower and idx_links_unresolved_target_normalized, then the same with the
// keys' version in the name (idx_blocks_page_title_key_u15_0, ...).
bool is_expression_title_index(std::string_view name) {
    return name.starts_with("idx_blocks_page_title_") || name.starts_with("idx_links_unresolved_target_");
}

bool is_key_index(std::string_view name) {
    return name.starts_with(k_page_title_key_index) || name.starts_with(k_page_title_folded_index) ||
           name.starts_with(k_unresolved_target_key_index);
}

// Whether the SQL `text` calls one of the title functions (SQL names are case-blind).
bool calls_title_function(std::string_view text) {
    const std::string sql = ascii_lower(text);
    for (std::string_view name : title_function_names()) {
        for (size_t at = sql.find(name); at != std::string::npos; at = sql.find(name, at + 1)) {
            size_t next = at + name.size();
            while (next < sql.size() && (sql[next] == ' ' || sql[next] == '\n' || sql[next] == '\t')) ++next;
            if (next < sql.size() && sql[next] == '(') return true;
        }
    }
    return false;
}

struct SchemaObject {
    std::string type;
    std::string name;
};

// Schema objects that call one of our title functions, and the expression title indexes: the
// first make the file unusable to any program that does not define the functions (the stock
// shell's integrity check, VACUUM, .dump, any write to a page row), the second are unused.
Result<std::vector<SchemaObject>> foreign_schema_objects(Database& db) {
    auto statement = TRY(db.prepare(
        "SELECT type, name, sql FROM sqlite_master WHERE type IN ('index','trigger','view') AND sql IS NOT NULL"));
    std::vector<SchemaObject> out;
    while (TRY(statement.step())) {
        SchemaObject object{TRY(statement.text(0)), TRY(statement.text(1))};
        const bool old_index = object.type == "index" && is_expression_title_index(object.name);
        if (old_index || calls_title_function(TRY(statement.text(2)))) out.push_back(std::move(object));
    }
    return out;
}

Result<std::vector<std::string>> key_indexes(Database& db) {
    auto statement = TRY(db.prepare("SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL"));
    std::vector<std::string> out;
    while (TRY(statement.step())) {
        std::string name = TRY(statement.text(0));
        if (is_key_index(name)) out.push_back(std::move(name));
    }
    return out;
}

// A name read from the file's schema, quoted for a statement: another program may have given it
// any characters.
std::string quoted_name(std::string_view name) {
    std::string out = "\"";
    for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

Result<bool> any_row(Database& db, const std::string& sql) {
    auto statement = TRY(db.prepare("SELECT EXISTS (" + sql + ")"));
    TRY(statement.step());
    return TRY(statement.integer(0)) != 0;
}

// Every page row and link takes the keys of this version, each row written only when one of its
// keys differs. One statement per table, each its own transaction (autocommit): a statement
// inside an open transaction journals every page it changes, which a vault of a few thousand
// links already fills past what SQLite keeps in memory.
Result<void> refresh_all_keys(Database& db) {
    TRY(db.execute(fmt::format("UPDATE blocks SET title_key={0}, title_folded={1} WHERE is_page=1 AND "
                               "(title_key IS NOT {0} OR title_folded IS NOT {1})",
                               normalized_title_sql("content"), folded_title_sql("content"))));
    return db.execute(fmt::format("UPDATE links SET target_key={0} WHERE target_key IS NOT {0}",
                                  link_target_key_sql("target_title")));
}

// The page rows and links another program wrote, or whose title it changed (a trigger cleared
// their keys), found through the key indexes. Whether any was there.
Result<bool> fill_missing_keys(Database& db) {
    // Read first, so an index whose keys are all in place opens without taking the write lock.
    // One probe per key: each is one search of its index, where an OR of the two is not.
    const bool missing_pages = TRY(any_row(db, "SELECT 1 FROM blocks WHERE is_page=1 AND title_key IS NULL")) ||
                               TRY(any_row(db, "SELECT 1 FROM blocks WHERE is_page=1 AND title_folded IS NULL"));
    const bool missing_links = TRY(any_row(db, "SELECT 1 FROM links WHERE target_key IS NULL"));
    if (missing_pages) {
        TRY(db.execute(fmt::format("UPDATE blocks SET title_key={}, title_folded={} WHERE is_page=1 AND "
                                   "(title_key IS NULL OR title_folded IS NULL)",
                                   normalized_title_sql("content"), folded_title_sql("content"))));
    }
    if (missing_links) {
        TRY(db.execute(fmt::format("UPDATE links SET target_key={} WHERE target_key IS NULL",
                                   link_target_key_sql("target_title"))));
    }
    return missing_pages || missing_links;
}

// Links whose page does not have their key are let go, then every unresolved link takes the
// first page of its key. Two statements, each its own transaction, for the reason above.
Result<void> resolve_links_again(Database& db) {
    TRY(db.execute("UPDATE links SET target_block_id=NULL WHERE target_block_id IS NOT NULL "
                   "AND link_type IN ('wiki-link','block-ref') AND NOT EXISTS (SELECT 1 FROM blocks "
                   "target WHERE target.id=links.target_block_id AND target.is_page=1 "
                   "AND target.title_key=links.target_key)"));
    return db.execute(resolve_dangling_links_sql());
}

}  // namespace

Result<void> ensure_title_keys(Database& db) {
    for (const auto& object : TRY(foreign_schema_objects(db)))
        TRY(db.execute(fmt::format("DROP {} IF EXISTS {}", object.type, quoted_name(object.name))));
    const std::string version = title_key_version();
    const std::string page_key = std::string(k_page_title_key_index) + version;
    const std::string page_folded = std::string(k_page_title_folded_index) + version;
    const std::string unresolved_key = std::string(k_unresolved_target_key_index) + version;
    bool keys_in_place = false;
    for (const auto& name : TRY(key_indexes(db))) {
        if (name == page_key) keys_in_place = true;
        if (name == page_key || name == page_folded || name == unresolved_key) continue;
        TRY(db.execute("DROP INDEX IF EXISTS " + quoted_name(name)));
    }
    // Partial on page rows: every title comparison also asks for is_page=1, and content blocks,
    // which far outnumber pages, stay out of the index. is_page is a column of the index too: on
    // the key alone an equality looks no better to the planner than one on the index of page
    // rows, which it may take instead and read every page. The folded title serves the
    // exact-title lookups; the target key of unresolved links serves the unresolved half of the
    // backlink query.
    const std::string other_indexes =
        fmt::format("CREATE INDEX IF NOT EXISTS {} ON blocks(title_folded, is_page) WHERE is_page = 1;"
                    "CREATE INDEX IF NOT EXISTS {} ON links(target_key) WHERE target_block_id IS NULL;"
                    "CREATE INDEX IF NOT EXISTS {} ON links(target_title) WHERE target_key IS NULL;",
                    page_folded, unresolved_key, k_links_key_missing_index);
    if (keys_in_place) {
        TRY(db.execute(other_indexes));
        if (TRY(fill_missing_keys(db))) TRY(resolve_links_again(db));
        return {};
    }
    // A new file, one of an earlier build or keys of another Unicode version. Should this stop
    // part-way, the next open runs it all again: the index that marks it done is made last.
    TRY(refresh_all_keys(db));
    TRY(resolve_links_again(db));
    TRY(db.execute(other_indexes));
    return db.execute(fmt::format("CREATE INDEX IF NOT EXISTS {} ON blocks(title_key, is_page) WHERE is_page = 1;", page_key));
}

Result<void> ensure_lookup_indexes(Database& db) {
    // The unresolved wiki links, covered with their source and target, serve the broken-link
    // check, which would otherwise read every unresolved row: tags, which never resolve, are most
    // of them in a tagged vault.
    return db.execute(fmt::format("CREATE INDEX IF NOT EXISTS {} ON links(source_block_id, target_title) "
                                  "WHERE target_block_id IS NULL AND link_type IN ('wiki-link','block-ref');",
                                  k_unresolved_wiki_links_index));
}

}  // namespace halvo
