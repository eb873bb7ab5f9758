#include "notes/note_saving.h"

#include <fmt/format.h>

#include "core/file_name_fit.h"
#include "core/read_note_file.h"
#include "core/sha256.h"
#include "core/note_files.h"
#include "core/text_trim.h"
#include "notes/note_path_resolver.h"
#include "notes/notes_clock.h"
#include "notes/page_queries.h"
#include "notes/task_note_lines.h"
#include "notes/unicode_text.h"
#include "parser/frontmatter.h"
#include "parser/note_lines.h"
#include "sync/page_rows.h"
#include "sync/path_text.h"
#include "sync/write_back_target.h"

namespace halvo {

namespace fs = std::filesystem;

namespace {

std::vector<FrontMatterEdit> save_edits(const std::string& title, const SaveNoteSourceInput& input) {
    std::vector<FrontMatterEdit> edits{{"title", nlohmann::json(title)}};
    std::string_view type = input.pageType ? trim_white_space(*input.pageType) : std::string_view();
    edits.push_back({"type", type.empty() ? std::nullopt : std::optional(nlohmann::json(std::string(type)))});
    std::vector<std::string> tags;
    if (input.tags)
        for (const auto& tag : *input.tags)
            if (std::string_view t = trim_white_space(tag); !t.empty()) tags.emplace_back(t);
    edits.push_back({"tags", tags.empty() ? std::nullopt : std::optional(nlohmann::json(tags))});
    return edits;
}

// The draft of a note whose file went, written where the note was, whatever its title: a new
// file holding the edited front matter and the body, so a file that took the path meanwhile stays.
Result<void> write_gone_note(sqlite3& db, const fs::path& vault, const fs::path& path, const std::string& title,
                             const SaveNoteSourceInput& input) {
    if (auto other = TRY(file_row_by_path(db, path_text_lossy(path))); other && other->page_id != input.pageId)
        return Error(fmt::format("{} holds another note now", vault_relative_text(vault, path)));
    std::string body = crlf_to_lf(input.body);
    if (is_tasks_note_file(path, vault)) body = stamp_missing_done_dates(body, local_date_text()).first;
    TRY(create_parent_folders(path));
    return create_note_file(path, edit_note_text("", save_edits(title, input), body));
}

}  // namespace

Result<NotePage> save_note_source(AppState& state, SaveNoteSourceInput input) {
    const std::string title(trim_white_space(input.title));
    if (title.empty()) return Error("title is required");
    HalvoConfig config;
    const fs::path vault = TRY(vault_folder(state, &config));
    const VaultSyncContext context = resolve_vault_sync_context(vault, config);
    std::vector<PageToEmbed> to_embed;
    TRY(state.with_db([&](sqlite3& db) -> Result<void> {
        auto record = TRY(file_record_by_page_id(db, input.pageId));
        std::optional<fs::path> file;
        if (record) {
            file = path_of_stored_text(record->file_path);
        } else if (input.overwrite) {
            // The index dropped the page when its file went: the draft goes back where the note
            // was when the page loaded it.
            file = TRY(state.note_paths.with([&](const NotePathMemory& paths) { return paths.find(input.pageId); }));
        }
        if (!file) return Error(fmt::format("file not found for page: {}", input.pageId));
        const fs::path current = *file;
        TRY(require_note_in_vault(vault, current));
        if (input.overwrite && !entry_exists(current)) {
            // The index first takes in where the file went, as the watcher would: a copy moved
            // elsewhere in the vault keeps its block ids, and the draft takes new ones where
            // they meet instead of having the copy's rewritten later.
            if (record) TRY(sync_vault(context, db, to_embed));
            TRY(write_gone_note(db, vault, current, title, input));
            return reindex_written_file(context, db, current, input.pageId, to_embed);
        }
        // A file at the remembered path that the index does not know is no note of this page.
        if (!record) return Error(fmt::format("file not found for page: {}", input.pageId));
        const std::string text = TRY(read_note_text(current));
        if (!input.overwrite && sha256_hex(text) != input.expectedHash) return Error("conflict:file changed on disk");
        FrontMatter old = parse_frontmatter(text);
        const auto edits = save_edits(title, input);
        // Only a title the user changed renames the file, whether or not the front matter held it.
        const auto preferred = TRY(check_note_update(db, vault, input.pageId, current, text, old, edits, title));
        // An unreadable block is kept as it is: the file then carries none of the edited keys.
        const nlohmann::json map = old.block == FrontMatterBlock::Unreadable ? nlohmann::json::object()
                                                                             : apply_front_matter_edits(old.map, edits);
        // The body the file holds, sent back as it was read, keeps every byte, even where its lines
        // end in more than one way. An edited one comes from the editor in "\n".
        const bool body_as_read = input.body == old.body;
        std::string body = body_as_read ? input.body : crlf_to_lf(input.body);
        std::optional<std::string> placing_type;
        if (auto t = map.find("type"); t != map.end() && t->is_string()) placing_type = t->get<std::string>();
        fs::path target = TRY(resolve_note_path(config, vault, title,
                                                placing_type ? std::optional<std::string_view>(*placing_type) : std::nullopt,
                                                current, preferred ? std::optional<std::string_view>(*preferred) : std::nullopt));
        if (is_tasks_note_file(target, vault)) body = stamp_missing_done_dates(body, local_date_text()).first;
        // A file written with "\r\n" or a lone "\r" keeps its ending. The body is in "\n" already:
        // reading "\r\n" in it again would take the "\r" of a line that ends "\r\r\n".
        if (!body_as_read) body = lf_to_line_ending(body, line_ending_of(text));
        const std::string new_text = edit_note_text(text, edits, body);
        TRY(create_parent_folders(target));
        const bool moving = target.lexically_normal() != current.lexically_normal();
        if (moving) {
            // Refused before the move, so a read-only note is left as it was.
            if (new_text != text) TRY(require_writable_note(current));
            TRY(move_note_file(current, target));
            if (new_text != text) TRY(replace_moved_note_file(current, target, new_text));
        } else {
            // A save of what the file already holds (done with no edit, or an autosave that only
            // repeats the ids the last save wrote) leaves the file and its index rows alone: no new
            // file for the watcher, no second round of re-indexing and embedding.
            if (new_text == text && record->content_hash == sha256_hex(text)) return {};
            if (new_text != text) TRY(replace_note_file(target, new_text));
        }
        return reindex_written_file(context, db, target, input.pageId, to_embed);
    }));
    embed_written_pages(state, context, to_embed);
    return load_note_page(state, input.pageId);
}

Result<void> archive_note(AppState& state, const std::string& page_id) {
    const fs::path vault = TRY(vault_folder(state));
    return state.with_db([&](sqlite3& db) -> Result<void> {
        auto record = TRY(file_record_by_page_id(db, page_id));
        if (!record) return Error(fmt::format("file not found for page: {}", page_id));
        const fs::path current = path_of_stored_text(record->file_path);
        TRY(require_note_in_vault(vault, current));
        // A note that is itself a link goes to the trash as a link; a file in a folder reached
        // through one would leave that folder, which may lie outside the vault.
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(current, ec)) && LinkedNoteCheck(vault).linked(current))
            return Error(fmt::format("{} lies in a folder reached through a symbolic link and is not moved",
                                     path_text_lossy(current)));
        const fs::path trash = vault / ".trash";
        std::string stem = current.stem().string();
        if (stem.empty() || !is_valid_utf8(stem)) stem = "note";
        std::string ext = current.extension().string();
        ext = ext.empty() ? "md" : ext.substr(1);
        if (ext.empty() || !is_valid_utf8(ext)) ext = "md";
        const std::string stamp = local_time_text("%Y%m%d-%H%M%S");
        TRY(create_parent_folders(trash / "x"));
        for (int n = 1; n <= 1000; ++n) {
            std::string part = n == 1 ? stamp : fmt::format("{}-{}", stamp, n);
            // The note's own name may already fill a file name: the stem gives way to the stamp.
            const fs::path candidate = trash / fit_file_name(stem, fmt::format("-{}.{}", part, ext));
            if (entry_exists(candidate)) continue;
            auto moved = move_note_file(current, candidate);
            // Taken since the check: try the next name.
            if (!moved.ok() && entry_exists(candidate)) continue;
            if (!moved.ok()) return moved;
            // Links to the archived page may now lead to another page of the same title.
            const auto titles = TRY(titles_linking_to_page(db, record->page_id));
            TRY(remove_file_from_index(db, record->file_path));
            return resolve_links_around_page(db, record->page_id, titles);
        }
        return Error("unable to allocate archive path");
    });
}

}  // namespace halvo
