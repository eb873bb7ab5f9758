/*
 * Composes the text of a new daily note, finds or creates the file of a day, and appends to
 * today's. The search for an existing note goes by date across the vault, and the layout decides
 * only where a new one is put. Appending first makes sure the note exists, then reads, rewrites
 * and re-indexes it in one database call, and embeds the changed pages after that call has ended.
 */
#include "notes/daily_notes.h"

#include <fmt/format.h>

#include "core/read_note_file.h"
#include "core/text_replace.h"
#include "core/text_trim.h"
#include "notes/daily_note_candidates.h"
#include "core/note_files.h"
#include "notes/note_templates.h"
#include "notes/notes_clock.h"
#include "notes/page_queries.h"
#include "notes/unicode_text.h"
#include "parser/blocks.h"
#include "parser/note_lines.h"
#include "sync/path_text.h"
#include "sync/vault_layout.h"

namespace halvo {

namespace fs = std::filesystem;

namespace {

bool has_trimmed_line(std::string_view body, const std::function<bool(std::string_view)>& match) {
    size_t start = 0;
    // The bound is inclusive so that the text after the last line break is tested too, even when
    // empty: "a\n" offers "a" and then "".
    while (start <= body.size()) {
        size_t nl = body.find('\n', start);
        if (nl == std::string_view::npos) nl = body.size();
        std::string_view line = body.substr(start, nl - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (match(trim_white_space(line))) return true;
        start = nl + 1;
    }
    return false;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

Error occupied(std::string_view relative) { return Error(fmt::format("daily note path is already occupied: {}", relative)); }

}  // namespace

Result<std::string> daily_note_content(const fs::path& vault, const CalendarDate& day) {
    const std::string day_text = format_iso_date(day);
    NoteTemplate base;
    // Used when the vault has no "daily-note" template.
    base.body = "# YYYY-MM-DD\n\n## Journal";
    if (auto found = TRY(load_note_template(vault, "daily-note"))) base = std::move(*found);
    // The template's other entries survive; the three set below replace its own. A template
    // without a mapping starts from an empty one.
    nlohmann::json map = base.front_matter.is_object() ? base.front_matter : nlohmann::json::object();
    map["title"] = day_text;
    map["type"] = "daily-note";
    map["date"] = day_text;
    std::string body = replace_all(base.body, "YYYY-MM-DD", day_text);
    const std::string heading = fmt::format("# {}", day_text);
    // Checked after the replacement, so a template's "# YYYY-MM-DD" line already counts as the
    // heading. For 2024-05-17 a body of just "Plan" becomes "# 2024-05-17", "Plan" and "##
    // Journal", with blank lines between them.
    if (!has_trimmed_line(body, [&](std::string_view line) { return line == heading; }))
        body = fmt::format("# {}\n\n{}", day_text, trim_white_space(body));
    if (!has_trimmed_line(body, [](std::string_view line) { return equals_ignoring_ascii_case(line, "## Journal"); }))
        body = fmt::format("{}\n\n## Journal", trim_white_space(body));
    if (!body.ends_with('\n')) body += '\n';
    return compose_note_text(map, body);
}

Result<NotePage> open_or_create_daily_note(AppState& state, std::string_view day_text) {
    const CalendarDate day = TRY(parse_daily_note_date(day_text));
    const std::string day_iso = format_iso_date(day);
    HalvoConfig config;
    const fs::path vault = TRY(vault_folder(state, &config));
    std::vector<DailyNoteCandidate> found;
    for (auto& candidate : TRY(collect_daily_note_candidates(vault, UnreadableNotes::DateByPath)))
        if (candidate.date == day) found.push_back(std::move(candidate));
    // With several notes for the day none is picked, so the caller gets an error and no file is
    // changed.
    if (found.size() > 1) return Error(fmt::format("multiple daily notes already exist for {}", day_iso));
    if (found.size() == 1) return load_note_at_path(state, found.front().path);

    // Asked only once no daily note was found, since an existing one may itself carry the day as
    // its title.
    auto titled = TRY(state.with_db([&](sqlite3& db) { return pages_with_title(db, day_iso); }));
    if (!titled.empty()) return Error(fmt::format("a non-daily note already exists with the title {}", day_iso));
    const EffectiveVaultLayout layout = resolve_vault_layout_mode(config, vault);
    const fs::path relative = layout.mode == VaultLayoutMode::HalvoManaged ? managed_daily_note_path(day)
                                                                           : daily_note_path(day, layout.dailyNoteFormat);
    const fs::path file = vault / relative;
    const std::string relative_text = path_text_lossy(relative);
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone still counts as
    // occupying the path.
    if (fs::exists(fs::symlink_status(file, ec))) return occupied(relative_text);
    // The template is read first: a failed read leaves no empty folders behind.
    const std::string text = TRY(daily_note_content(vault, day));
    TRY(create_parent_folders(file));
    if (auto created = create_note_file(file, text); !created.ok()) {
        // A file may have appeared since the check above; that is reported as occupied, and any
        // other failure keeps its own error.
        if (fs::exists(fs::symlink_status(file, ec))) return occupied(relative_text);
        return created.release_error();
    }
    return load_note_at_path(state, file);
}

Result<void> daily_append(AppState& state, std::string_view content) {
    const std::string today = local_date_text();
    // Done before the database call below, because opening a note may enter with_db itself.
    NotePage page = TRY(open_or_create_daily_note(state, today));
    HalvoConfig config;
    const fs::path vault = TRY(vault_folder(state, &config));
    const fs::path file = vault / page.filePath;
    const VaultSyncContext context = resolve_vault_sync_context(vault, config);
    std::vector<PageToEmbed> to_embed;
    TRY(state.with_db([&](sqlite3& db) -> Result<void> {
        const std::string text = TRY(read_note_text(file));
        // In the note's own line ending, so a note written on another system stays as it was.
        const std::string_view eol = line_ending_of(text);
        // The first line ending starts a new line even if the text lacks a final break. A note
        // that has one gets a blank line: "## Journal\n" plus "x" becomes "## Journal\n\nx\n".
        TRY(replace_note_file(file, fmt::format("{}{}{}{}", text, eol, in_line_ending_of(text, content), eol)));
        return reindex_file(context, db, file, to_embed);
    }));
    // Works from the list that re-indexing filled, and is reached only when the write and the
    // re-index succeeded.
    embed_written_pages(state, context, to_embed);
    return {};
}

}  // namespace halvo
