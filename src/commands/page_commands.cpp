/*
 * Answers page reads from the index and creates source notes, turning records into JSON replies. A
 * single-page command finds the page block and gathers everything around it inside one with_db
 * callback. Listings build their entries on block_json and keep its key order, while the
 * single-page reply passes through a sorting JSON type. Arguments are read first, so one that
 * cannot be read ends the command before the index is queried or a note written.
 */
#include "commands/page_commands.h"

#include <fmt/format.h>

#include "commands/command_inputs.h"
#include "commands/command_table.h"
#include "commands/record_fields.h"
#include "core/json_reader.h"
#include "index/embedding_store.h"
#include "notes/daily_note_dates.h"
#include "notes/note_writer.h"
#include "notes/page_queries.h"
#include "notes/source_notes.h"
#include "state/app_state.h"

namespace halvo {

namespace fs = std::filesystem;

// Keys keep the order in which they are assigned here, so moving a line changes the reply. A block
// without a parent still carries parentId, as null.
nlohmann::ordered_json block_json(const BlockRecord& block) {
    nlohmann::ordered_json out;
    out["id"] = block.id;
    out["pageId"] = block.page_id;
    out["parentId"] = value_or_null(block.parent_id);
    out["content"] = block.content;
    out["contentHash"] = block.content_hash;
    out["blockType"] = block.block_type;
    out["depth"] = block.depth;
    out["position"] = block.position;
    out["isPage"] = block.is_page;
    out["createdAt"] = block.created_at;
    out["updatedAt"] = block.updated_at;
    return out;
}

namespace {

// Inside the page reply every object's keys come out in byte order: nlohmann::json sorts them.
nlohmann::json sorted(const nlohmann::ordered_json& value) { return nlohmann::json::parse(value.dump()); }

// Backlinks are looked up by title and the rest by page id, which is why the title comes
// separately: get_page passes the title it was asked for, get_page_by_id the page block's content.
// The first query that fails ends the reply with its error.
Result<nlohmann::ordered_json> page_reply(sqlite3& db, const BlockRecord& page, std::string_view title) {
    auto backlinks = TRY(query_backlinks(db, title));
    auto properties = TRY(query_page_properties(db, page.id));
    auto blocks = TRY(blocks_of_page(db, page.id));
    auto links = TRY(query_outgoing_links(db, page.id));
    nlohmann::json reply = nlohmann::json::object();
    // Set to an empty array up front because a default JSON value is null: a page without
    // backlinks answers [] this way. The other lists below do the same.
    reply["backlinks"] = nlohmann::json::array();
    for (const auto& b : backlinks) {
        reply["backlinks"].push_back({{"sourcePageId", b.source_page_id},
                                      {"sourcePageTitle", b.source_page_title},
                                      {"sourceBlockId", b.source_block_id},
                                      {"sourceBlockContent", b.source_block_content},
                                      {"linkType", b.link_type}});
    }
    reply["blocks"] = nlohmann::json::array();
    for (const auto& block : blocks) reply["blocks"].push_back(sorted(block_json(block)));
    // Each link is a three-element array read by position (target page id, target title, link
    // type), so the order of its elements is part of the reply.
    reply["links"] = nlohmann::json::array();
    for (const auto& link : links)
        reply["links"].push_back(nlohmann::json::array({link.target_page_id, link.target_title, link.link_type}));
    reply["page"] = sorted(block_json(page));
    reply["properties"] = nlohmann::json::array();
    for (const auto& p : properties)
        reply["properties"].push_back({{"blockId", p.block_id}, {"key", p.key}, {"value", p.value}, {"valueType", p.value_type}});
    // The conversion inserts keys in the order the sorted map yields them, so the ordered result
    // still runs backlinks, blocks, links, page, properties.
    return nlohmann::ordered_json(reply);
}

nlohmann::ordered_json blocks_json(const std::vector<BlockRecord>& blocks) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& block : blocks) out.push_back(block_json(block));
    return out;
}

Result<nlohmann::ordered_json> list_pages_grouped(AppState& state) {
    const fs::path vault = TRY(vault_folder(state));
    auto rows = TRY(state.with_db([](sqlite3& db) { return list_page_rows(db); }));
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& row : rows) {
        // Stays empty for a row without a file path: the date lookup then gets an empty path and
        // the reply a null filePath.
        std::optional<std::string> relative;
        if (row.file_path) relative = vault_relative_text(vault, *row.file_path);
        std::optional<std::string> page_date;
        auto date = daily_date_of_note(row.page_type ? std::optional<std::string_view>(*row.page_type) : std::nullopt,
                                       row.block.content, fs::path(relative.value_or("")),
                                       row.date_property ? std::optional<std::string_view>(*row.date_property)
                                                         : std::nullopt);
        if (date) page_date = format_iso_date(*date);
        // The three keys added below follow the block's own, since an ordered object appends new
        // keys at its end.
        nlohmann::ordered_json entry = block_json(row.block);
        entry["pageType"] = value_or_null(row.page_type);
        entry["pageDate"] = value_or_null(page_date);
        entry["filePath"] = value_or_null(relative);
        out.push_back(std::move(entry));
    }
    return out;
}

// Fields are checked in the order written and the first failure returns, so an input lacking both
// title and content is refused for its title.
Result<CreateSourceNoteInput> source_note_input_from_json(const JsonNode& node) {
    TRY(require_object(node, "CreateSourceNoteInput"));
    CreateSourceNoteInput input;
    input.title = TRY(required_text_field(node, "title"));
    input.sourceKind = TRY(required_text_field(node, "sourceKind"));
    input.sourceUrl = TRY(optional_text_field(node, "sourceUrl"));
    input.sourceAssetPath = TRY(optional_text_field(node, "sourceAssetPath"));
    input.content = TRY(required_text_field(node, "content"));
    input.tags = TRY(optional_text_list_field(node, "tags"));
    return input;
}

}  // namespace

void register_page_commands(CommandTable& table) {
    table.add("get_page", CommandRun::Call, [](CommandInputs& in) -> Result<nlohmann::ordered_json> {
        auto state = TRY(in.state<AppState>("state"));
        std::string title = TRY(in.string("title"));
        return state->with_db([&](sqlite3& db) -> Result<nlohmann::ordered_json> {
            auto page = TRY(find_page_by_title(db, title));
            if (!page) return Error(fmt::format("page not found: {}", title));
            return page_reply(db, *page, title);
        });
    });
    table.add("get_page_by_id", CommandRun::Call, [](CommandInputs& in) -> Result<nlohmann::ordered_json> {
        auto state = TRY(in.state<AppState>("state"));
        std::string page_id = TRY(in.string("pageId"));
        return state->with_db([&](sqlite3& db) -> Result<nlohmann::ordered_json> {
            auto page = TRY(query_page_block(db, page_id));
            if (!page) return Error(fmt::format("page not found: {}", page_id));
            return page_reply(db, *page, page->content);
        });
    });
    table.add("get_note_source", CommandRun::Call, [](CommandInputs& in) -> Result<nlohmann::ordered_json> {
        auto state = TRY(in.state<AppState>("state"));
        std::string page_id = TRY(in.string("pageId"));
        return to_json(TRY(load_note_page(*state, page_id)));
    });
    table.add("list_pages", CommandRun::Call, [](CommandInputs& in) -> Result<nlohmann::ordered_json> {
        auto state = TRY(in.state<AppState>("state"));
        auto page_type = TRY(in.optional_string("pageType"));
        auto tag = TRY(in.optional_string("tag"));
        // The filters do not combine: with both a tag and a page type given, the tag decides and
        // the type is ignored. With neither, all pages are listed.
        auto blocks = TRY(state->with_db([&](sqlite3& db) -> Result<std::vector<BlockRecord>> {
            if (tag) return list_pages_by_tag(db, *tag);
            if (page_type) return list_pages_by_type(db, *page_type);
            return list_all_pages(db);
        }));
        return blocks_json(blocks);
    });
    table.add("list_pages_grouped", CommandRun::Call, [](CommandInputs& in) -> Result<nlohmann::ordered_json> {
        auto state = TRY(in.state<AppState>("state"));
        return list_pages_grouped(*state);
    });
    table.add("create_source_note", CommandRun::Task, [](CommandInputs& in) -> Result<nlohmann::ordered_json> {
        auto state = TRY(in.state<AppState>("state"));
        auto input = TRY(in.record<CreateSourceNoteInput>("input", source_note_input_from_json));
        // Taken before the input is moved into write_source_note, because its fields can no longer
        // be relied on afterwards.
        const std::string kind = source_kind_text(input.sourceKind);
        NotePage page = TRY(write_source_note(*state, std::move(input)));
        // Reached only once the note is written. The hook may be unset, and its result is dropped
        // so that a failed event cannot turn a created note into an error.
        if (const auto& record = in.app().hooks().record_analytics_event)
            (void)record("source_imported", nlohmann::json{{"source_kind", kind}});
        return to_json(page);
    });
}

}  // namespace halvo
