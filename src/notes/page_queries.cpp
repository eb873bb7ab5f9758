/*
 * Looks up pages, links and properties in the index, on a connection the caller supplies. A page
 * is itself a row of blocks with is_page=1, and the blocks inside it carry its id as page_id,
 * which is how links and tags found in a block lead back to a page. Each query binds its arguments
 * and reads the columns by position, so a SELECT list and the code reading it must change
 * together. A failure at any step returns the error and discards the rows gathered so far, while
 * finding nothing is a success with an empty answer.
 */
#include "notes/page_queries.h"

#include <fmt/format.h>

#include "index/sqlite_connection.h"
#include "index/title_keys.h"

namespace halvo {

namespace {

// The block readers take these eleven columns as positions 0 to 10. The joined queries below spell
// out the same order with table prefixes, and whatever they add starts at position 11.
constexpr const char* k_block_columns =
    "id,page_id,parent_id,content,content_hash,block_type,depth,position,is_page,created_at,updated_at";

// Answers the first row the query yields, or none when there is no row; further rows are ignored.
// A caller whose condition can match several rows gets whichever SQLite produces first, unless its
// SQL orders them.
Result<std::optional<BlockRecord>> first_block(sqlite3& db, const std::string& sql, std::string_view parameter) {
    auto statement = TRY(prepare_statement(db, sql));
    auto rows = TRY(query_block_rows(statement, {std::string(parameter)}));
    return next_block_record(rows);
}

}  // namespace

Result<std::optional<FileRecord>> file_record_by_page_id(sqlite3& db, std::string_view page_id) {
    auto statement = TRY(prepare_statement(db, "SELECT file_path,page_id,content_hash,synced_at FROM files WHERE page_id=?1"));
    TRY(statement.bind(1, std::string(page_id)));
    // A false step means no row matched, which is answered as an empty value and not as an error.
    if (!TRY(statement.step())) return std::optional<FileRecord>{};
    return std::optional<FileRecord>(TRY(file_record_from_row(statement)));
}

Result<std::optional<BlockRecord>> query_page_block(sqlite3& db, std::string_view page_id) {
    return first_block(db, fmt::format("SELECT {} FROM blocks WHERE is_page=1 AND id=?1", k_block_columns), page_id);
}

// Compares folded text with the stored title_folded, so the argument has to go through
// folded_title, the same key pages_with_title uses. Several pages may share a title; this answers
// one of them, with no order set, and pages_with_title answers them all.
Result<std::optional<BlockRecord>> find_page_by_title(sqlite3& db, std::string_view title) {
    return first_block(db, fmt::format("SELECT {} FROM blocks WHERE is_page=1 AND title_folded=?1", k_block_columns),
                       folded_title(title));
}

// The key='type' test belongs to the join condition. Moved to WHERE it would drop the pages that
// have no type, which now come back with an empty second value. The most recently updated page
// comes first.
Result<std::vector<std::pair<BlockRecord, std::optional<std::string>>>> pages_with_title(sqlite3& db,
                                                                                         std::string_view text) {
    auto statement = TRY(prepare_statement(
        db, "SELECT b.id,b.page_id,b.parent_id,b.content,b.content_hash,b.block_type,b.depth,b.position,"
            "b.is_page,b.created_at,b.updated_at,p.value FROM blocks b LEFT JOIN properties p ON "
            "b.id=p.block_id AND p.key='type' WHERE b.is_page=1 AND b.title_folded=?1 ORDER BY b.updated_at DESC"));
    TRY(statement.bind(1, folded_title(text)));
    std::vector<std::pair<BlockRecord, std::optional<std::string>>> out;
    while (TRY(statement.step())) {
        auto block = TRY(block_record_from_row(statement));
        out.emplace_back(std::move(block), TRY(statement.optional_text(11)));
    }
    return out;
}

// A link appears in one branch at most, since the first needs a target id and the second needs it
// to be null; UNION ALL therefore adds no duplicates and spares the sorting a UNION would do. Two
// links from the same block remain two rows.
Result<std::vector<Backlink>> query_backlinks(sqlite3& db, std::string_view title) {
    // Two branches instead of the single OR, which no index can serve: resolved links through the
    // pages whose title key matches (title index, then links by target), and unresolved links by
    // their own target key (partial index). The rows are the same.
    const std::string sql =
        "SELECT l.source_block_id, pb.id AS source_page_id, pb.content AS source_page_title, "
        "b.content AS source_block_content, l.link_type "
        "FROM blocks target JOIN links l ON l.target_block_id=target.id "
        "JOIN blocks b ON l.source_block_id=b.id JOIN blocks pb ON b.page_id=pb.id "
        "WHERE target.is_page=1 AND target.title_key=?1 "
        "UNION ALL "
        "SELECT l.source_block_id, pb.id, pb.content, b.content, l.link_type "
        "FROM links l JOIN blocks b ON l.source_block_id=b.id JOIN blocks pb ON b.page_id=pb.id "
        "WHERE l.target_block_id IS NULL AND l.target_key=?1";
    auto statement = TRY(prepare_statement(db, sql));
    // title_key and target_key are compared with normalized_title, not with the folded_title used
    // for title_folded; the two keys are not interchangeable. The one binding serves ?1 in both
    // branches.
    TRY(statement.bind(1, normalized_title(title)));
    std::vector<Backlink> out;
    while (TRY(statement.step())) {
        out.push_back({TRY(statement.text(0)), TRY(statement.text(1)), TRY(statement.text(2)), TRY(statement.text(3)),
                       TRY(statement.text(4))});
    }
    return out;
}

// DISTINCT merges repeated links, so a page that links to the same target with the same title and
// link type from three blocks yields one row, but two different title spellings yield two. An
// unresolved link has an empty targetPageId, and tag links are left out by the type filter.
Result<std::vector<OutgoingLink>> query_outgoing_links(sqlite3& db, std::string_view page_id) {
    // CROSS JOIN keeps the page's blocks as the outer loop: left to itself the planner walks every
    // wiki link through the link-type index and probes each one's block.
    auto statement = TRY(prepare_statement(
        db,
        "SELECT DISTINCT COALESCE(l.target_block_id,'') AS targetPageId, l.target_title AS targetTitle, "
        "l.link_type AS linkType FROM blocks b CROSS JOIN links l ON l.source_block_id=b.id WHERE b.page_id=?1 AND "
        "l.link_type IN ('wiki-link','block-ref')"));
    TRY(statement.bind(1, std::string(page_id)));
    std::vector<OutgoingLink> out;
    while (TRY(statement.step())) out.push_back({TRY(statement.text(0)), TRY(statement.text(1)), TRY(statement.text(2))});
    return out;
}

// Properties are stored per block, so binding the page's id selects those of the page's own block
// and not those of blocks inside it. The rows have no set order.
Result<std::vector<PropertyRow>> query_page_properties(sqlite3& db, std::string_view page_id) {
    auto statement = TRY(prepare_statement(db, "SELECT block_id,key,value,value_type FROM properties WHERE block_id=?1"));
    TRY(statement.bind(1, std::string(page_id)));
    std::vector<PropertyRow> out;
    while (TRY(statement.step()))
        out.push_back({TRY(statement.text(0)), TRY(statement.text(1)), TRY(statement.text(2)), TRY(statement.text(3))});
    return out;
}

// SQLite's built-in lower() folds ASCII letters only: "Project" matches "project", but accented
// capitals do not match their small forms. The inner join leaves out pages without a type.
Result<std::vector<BlockRecord>> list_pages_by_type(sqlite3& db, std::string_view type) {
    auto statement = TRY(prepare_statement(
        db,
        "SELECT b.id,b.page_id,b.parent_id,b.content,b.content_hash,b.block_type,b.depth,b.position,b.is_page,"
        "b.created_at,b.updated_at FROM blocks b JOIN properties p ON b.id=p.block_id WHERE b.is_page=1 AND "
        "p.key='type' AND lower(p.value)=lower(?1) ORDER BY b.updated_at DESC"));
    return collect_block_records(statement, {std::string(type)});
}

// Tags are links whose target_title is the tag. The path runs from the link to its block and on to
// that block's page, and DISTINCT lists a page once even when several of its blocks carry the tag.
// The whole tag is compared, so "work" does not find "work/urgent".
Result<std::vector<BlockRecord>> list_pages_by_tag(sqlite3& db, std::string_view tag) {
    auto statement = TRY(prepare_statement(
        db,
        "SELECT DISTINCT pb.id,pb.page_id,pb.parent_id,pb.content,pb.content_hash,pb.block_type,pb.depth,pb.position,"
        "pb.is_page,pb.created_at,pb.updated_at FROM links l JOIN blocks b ON l.source_block_id=b.id JOIN blocks pb ON "
        "b.page_id=pb.id WHERE l.link_type='tag' AND lower(l.target_title)=lower(?1)"));
    return collect_block_records(statement, {std::string(tag)});
}

Result<std::vector<BlockRecord>> list_all_pages(sqlite3& db) {
    auto statement = TRY(prepare_statement(
        db, fmt::format("SELECT {} FROM blocks WHERE is_page=1 ORDER BY updated_at DESC", k_block_columns)));
    return collect_block_records(statement, {});
}

// Gathers type, date and file path in one pass, with no further lookup per page. The left joins
// keep pages that lack any of the three, leaving that field empty. The properties table is joined
// twice under different keys, so each value gets its own column.
Result<std::vector<PageListRow>> list_page_rows(sqlite3& db) {
    auto statement = TRY(prepare_statement(
        db,
        "SELECT b.id,b.page_id,b.parent_id,b.content,b.content_hash,b.block_type,b.depth,b.position,b.is_page,"
        "b.created_at,b.updated_at,pt.value,pd.value,f.file_path FROM blocks b LEFT JOIN properties pt ON "
        "b.id=pt.block_id AND pt.key='type' LEFT JOIN properties pd ON b.id=pd.block_id AND pd.key='date' LEFT JOIN "
        "files f ON b.id=f.page_id WHERE b.is_page=1 ORDER BY b.updated_at DESC"));
    std::vector<PageListRow> out;
    while (TRY(statement.step())) {
        PageListRow row;
        row.block = TRY(block_record_from_row(statement));
        row.page_type = TRY(statement.optional_text(11));
        row.date_property = TRY(statement.optional_text(12));
        row.file_path = TRY(statement.optional_text(13));
        out.push_back(std::move(row));
    }
    return out;
}

}  // namespace halvo
