/*
 * Carries a title with optional type, tags and text from the caller to a Markdown file in the
 * vault and on to its row in the index. Page and note creation follow the same order: find the
 * vault folder, compose the text, resolve a free path, create the parent folders, write the file,
 * re-index it, then look its row up by path. A page's front matter is assembled here as YAML text,
 * while a note's is a JSON map merged with its template. An error after the write is returned with
 * the new file left on disk.
 */
#include "notes/note_creation.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/note_files.h"
#include "core/text_trim.h"
#include "notes/note_path_resolver.h"
#include "notes/note_templates.h"
#include "notes/page_queries.h"
#include "notes/task_note_lines.h"
#include "notes/unicode_text.h"
#include "parser/blocks.h"
#include "sync/page_rows.h"
#include "sync/path_text.h"
#include "yaml/yaml_reader.h"
#include "yaml/yaml_writer.h"

namespace halvo {

namespace fs = std::filesystem;

namespace {

// Works byte by byte. Bytes from 0x80 up are copied unchanged, so UTF-8 sequences stay whole.
std::string double_quoted(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // Control bytes without a short escape become two hex digits: 0x1B is written as
                // \x1B. The comparison needs the unsigned loop variable, since a signed char would
                // make UTF-8 bytes negative and escape them too.
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\x{:02X}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

// Plain when the bare text reads back as the same string, else double-quoted.
std::string type_scalar(std::string_view type) {
    if (type.empty()) return "";
    // Tries the bare text in the position it will have in the file. In YAML, "idea # draft" loses
    // its tail as a comment, so the value read differs from the type and the quoted form is used.
    auto read = yaml::parse(fmt::format("type: {}", type));
    if (read.ok() && read->is_mapping()) {
        const yaml::Value* value = read->find("type");
        if (value && value->is_string() && value->text == type) return std::string(type);
    }
    return double_quoted(type);
}

}  // namespace

std::string create_page_text(const CreatePageInput& input) {
    std::vector<std::string> lines{"---", "title: " + double_quoted(input.title)};
    if (input.pageType) lines.push_back("type: " + type_scalar(*input.pageType));
    if (input.tags && !input.tags->empty()) {
        std::string tags = "tags: [";
        for (size_t i = 0; i < input.tags->size(); ++i) {
            if (i) tags += ", ";
            tags += double_quoted((*input.tags)[i]);
        }
        lines.push_back(tags + "]");
    }
    lines.emplace_back("---");
    // The empty entry ends the text with a line break after the closing "---" when there is no
    // content, and puts a blank line before the content when there is some.
    lines.emplace_back();
    if (input.content) lines.push_back(*input.content);
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) text += '\n';
        text += lines[i];
    }
    return text;
}

Result<BlockRecord> create_page(AppState& state, const CreatePageInput& input) {
    HalvoConfig config;
    const fs::path vault = TRY(vault_folder(state, &config));
    const std::string text = create_page_text(input);
    // No current path and no preferred name are passed, so outside the daily kinds the file name
    // comes from the title: "My Idea" gives my-idea.md, or my-idea-2.md when that is taken.
    fs::path path = TRY(resolve_note_path(config, vault, input.title,
                                          input.pageType ? std::optional<std::string_view>(*input.pageType) : std::nullopt,
                                          std::nullopt, std::nullopt));
    TRY(create_parent_folders(path));
    TRY(create_note_file(path, text));
    const VaultSyncContext context = new_vault_sync_context(vault);
    return state.with_db([&](sqlite3& db) -> Result<BlockRecord> {
        std::vector<PageToEmbed> to_embed;
        TRY(reindex_file(context, db, path, to_embed));
        // The page of the file written, not the first page that happens to share its title.
        auto record = TRY(file_row_by_path(db, path_text_lossy(path)));
        if (!record) return Error("page not found after creation");
        auto page = TRY(query_page_block(db, record->page_id));
        if (!page) return Error("page not found after creation");
        return *page;
    });
}

Result<NotePage> create_note(AppState& state, const std::string& raw_title, const std::optional<std::string>& page_type,
                             const std::optional<std::vector<std::string>>& tags) {
    const std::string title(trim_white_space(raw_title));
    if (title.empty()) return Error("title is required");
    HalvoConfig config;
    const fs::path vault = TRY(vault_folder(state, &config));
    // Stays default-constructed when the type is absent or blank, or when no template is found for
    // it.
    NoteTemplate base;
    if (page_type && !trim_white_space(*page_type).empty()) {
        auto found = TRY(load_note_template(vault, trim_white_space(*page_type)));
        if (found) base = std::move(*found);
    }
    nlohmann::json map = std::move(base.front_matter);
    build_front_matter(map, title, page_type, tags, nlohmann::json::object());
    const std::string text = compose_note_text(map, base.body);
    // The folder follows the type in the finished front matter, not the argument, so the file's
    // place agrees with its text. A type that is not a string counts as none.
    auto type_entry = map.find("type");
    std::optional<std::string> placing_type;
    if (type_entry != map.end() && type_entry->is_string()) placing_type = type_entry->get<std::string>();
    fs::path path = TRY(resolve_note_path(config, vault, title,
                                          placing_type ? std::optional<std::string_view>(*placing_type) : std::nullopt,
                                          std::nullopt, std::nullopt));
    TRY(create_parent_folders(path));
    TRY(create_note_file(path, text));
    const VaultSyncContext context = resolve_vault_sync_context(vault, config);
    std::vector<PageToEmbed> to_embed;
    // Only the page id leaves the callback. Embedding and loading take the state themselves and
    // run after this call has returned.
    std::string page_id = TRY(state.with_db([&](sqlite3& db) -> Result<std::string> {
        TRY(reindex_written_file(context, db, path, std::nullopt, to_embed));
        auto record = TRY(file_row_by_path(db, path_text_lossy(path)));
        if (!record) return Error("note not found after creation");
        return record->page_id;
    }));
    embed_written_pages(state, context, to_embed);
    return load_note_page(state, page_id);
}

Result<void> init_templates(AppState& state) {
    HalvoConfig config;
    const fs::path vault = TRY(vault_folder(state, &config));
    // Any "tasks.md" at the root is the task note, whatever the case of its name: a second call
    // must not add tasks-2.md beside it.
    if (!root_file_in_any_case(vault, "tasks.md")) {
        // Both layouts put this at the vault root: the managed one maps "tasks" to the empty
        // folder, and the preserved one uses the root for a note without a current path.
        fs::path path = TRY(resolve_note_path(config, vault, "Tasks", std::string_view("tasks"), std::nullopt, std::nullopt));
        TRY(create_parent_folders(path));
        TRY(create_note_file(path, "---\ntitle: Tasks\ntype: tasks\n---\n\n# Tasks\n\n"));
    }
    // Reached with an existing task note too, but not when creating one failed.
    return ensure_default_templates(vault);
}

}  // namespace halvo
