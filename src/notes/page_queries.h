// Index lookups of pages: by id, by title, their links, backlinks and properties, and page lists.
//
// Each takes the open connection; the caller holds the database lock for the whole call. Errors
// are the database's message. Nothing here writes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "index/index_records.h"

struct sqlite3;

namespace halvo {

struct Backlink {
    std::string source_block_id;
    std::string source_page_id;
    std::string source_page_title;
    std::string source_block_content;
    std::string link_type;
    bool operator==(const Backlink&) const = default;
};

struct OutgoingLink {
    std::string target_page_id;  // empty when the link is unresolved
    std::string target_title;
    std::string link_type;
    bool operator==(const OutgoingLink&) const = default;
};

struct PropertyRow {
    std::string block_id;
    std::string key;
    std::string value;
    std::string value_type;
    bool operator==(const PropertyRow&) const = default;
};

// A page block with what groups it in the page list.
struct PageListRow {
    BlockRecord block;
    std::optional<std::string> page_type;
    std::optional<std::string> date_property;
    std::optional<std::string> file_path;  // absolute, as stored
};

// The `files` row of a page, the first when several.
Result<std::optional<FileRecord>> file_record_by_page_id(sqlite3& db, std::string_view page_id);
// The page block with this id.
Result<std::optional<BlockRecord>> query_page_block(sqlite3& db, std::string_view page_id);
// The first page block whose title equals `title` apart from case (folded_title, title_keys.h).
Result<std::optional<BlockRecord>> find_page_by_title(sqlite3& db, std::string_view title);
// Every page block whose title equals `text` apart from case (folded_title), with its "type" property,
// most recently updated first.
Result<std::vector<std::pair<BlockRecord, std::optional<std::string>>>> pages_with_title(sqlite3& db,
                                                                                         std::string_view text);
// Links to the page titled `title` (normalised titles compared): links resolved to such a page and
// unresolved links whose target key (link_target_key) is its normalised title, tags included.
Result<std::vector<Backlink>> query_backlinks(sqlite3& db, std::string_view title);
// The distinct wiki links and block references of every block of the page.
Result<std::vector<OutgoingLink>> query_outgoing_links(sqlite3& db, std::string_view page_id);
Result<std::vector<PropertyRow>> query_page_properties(sqlite3& db, std::string_view page_id);
// Page blocks of pages whose "type" equals `type` apart from ASCII case, most recently updated first.
Result<std::vector<BlockRecord>> list_pages_by_type(sqlite3& db, std::string_view type);
// Page blocks of pages having a tag link named `tag` apart from ASCII case.
Result<std::vector<BlockRecord>> list_pages_by_tag(sqlite3& db, std::string_view tag);
// Every page block, most recently updated first.
Result<std::vector<BlockRecord>> list_all_pages(sqlite3& db);
// Every page block with its type, date property and file path, most recently updated first.
Result<std::vector<PageListRow>> list_page_rows(sqlite3& db);

}  // namespace halvo
