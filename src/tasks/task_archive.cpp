#include "tasks/task_archive.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/read_note_file.h"
#include "core/text_trim.h"
#include "notes/daily_note_dates.h"
#include "notes/front_matter_editor.h"
#include "core/note_files.h"
#include "notes/notes_clock.h"
#include "notes/task_note_lines.h"
#include "notes/unicode_text.h"
#include "parser/blocks.h"
#include "parser/frontmatter.h"
#include "parser/note_lines.h"
#include "parser/white_space.h"

namespace halvo {

namespace fs = std::filesystem;

nlohmann::ordered_json to_json(const ArchiveTasksResult& result) {
    nlohmann::ordered_json out;
    out["movedCount"] = result.movedCount;
    out["stampedCount"] = result.stampedCount;
    out["tasksNote"] = result.tasksNote ? to_json(*result.tasksNote) : nlohmann::ordered_json(nullptr);
    out["archiveFilePath"] = result.archiveFilePath;
    return out;
}

namespace {

bool exists_at(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Whether a done date of the form %Y-%m-%d is three or more days before today.
bool is_stale(const std::string& done, const CalendarDate& today) {
    auto date = parse_daily_note_date(done);
    if (!date.ok() || trim_white_space(done) != done) return false;
    const date::sys_days moved_from = date::sys_days(date.value()) + date::days(3);
    return moved_from <= date::sys_days(today);
}

struct SortedLines {
    std::string kept;
    std::vector<std::string> moved;
    size_t stamped = 0;
};

SortedLines sort_lines(std::string_view body, ArchiveRule rule, const std::string& today_text,
                       const CalendarDate& today) {
    SortedLines out;
    for (std::string_view piece : line_pieces(body)) {
        auto [text, ending] = split_line_ending(piece);
        if (!is_checked_task_line(text)) {
            out.kept += piece;
            continue;
        }
        if (rule == ArchiveRule::AllCompleted) {
            out.moved.emplace_back(text);
            continue;
        }
        auto done = find_done_date(text);
        if (!done) {
            out.kept += stamp_done_date(text, today_text);
            out.kept += ending;
            ++out.stamped;
        } else if (is_stale(*done, today)) {
            out.moved.emplace_back(text);
        } else {
            out.kept += piece;
        }
    }
    return out;
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

// write_done_archive with "\n" endings; the body's lines are cut at every ending alike.
std::string done_archive_lf(std::string_view body, std::string_view section, const std::vector<std::string>& lines) {
    const std::string joined = join_lines(lines);
    const std::string heading = fmt::format("## {}", section);
    while (body.ends_with('\n') || body.ends_with('\r')) body.remove_suffix(1);
    if (is_blank(body)) return fmt::format("# Done\n\n{}\n\n{}\n", heading, joined);
    std::vector<std::string> all;
    for (std::string_view piece : line_pieces(body)) all.emplace_back(split_line_ending(piece).first);
    size_t at = all.size();
    for (size_t i = 0; i < all.size(); ++i)
        if (trim_white_space(all[i]) == heading) {
            at = i;
            break;
        }
    if (at == all.size()) return fmt::format("{}\n\n{}\n\n{}\n", join_lines(all), heading, joined);
    size_t end = at + 1;
    while (end < all.size() && !trim_leading_white_space(all[end]).starts_with("## ")) ++end;
    const bool next_heading = end < all.size();
    size_t insert = end;
    while (insert > at + 1 && is_blank(all[insert - 1])) --insert;
    std::vector<std::string> added;
    if (insert == at + 1) added.emplace_back();
    added.insert(added.end(), lines.begin(), lines.end());
    if (next_heading) added.emplace_back();
    std::vector<std::string> result(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(insert));
    result.insert(result.end(), added.begin(), added.end());
    // Blank lines between the insertion point and the next heading go; at the end they stay.
    size_t rest = next_heading ? end : insert;
    result.insert(result.end(), all.begin() + static_cast<std::ptrdiff_t>(rest), all.end());
    std::string out;
    for (const auto& line : result) {
        out += line;
        out += '\n';
    }
    return out;
}

// The note text with its body replaced and its front-matter bytes kept (an unreadable block too).
std::string with_body(std::string_view text, std::string_view body) { return edit_note_text(text, {}, body); }

// Puts "done.md" back as it was before this run wrote it: its earlier text, or no file at all.
Result<void> restore_done_note(const fs::path& done_path, const std::optional<std::string>& earlier) {
    if (earlier) return replace_note_file(done_path, *earlier);
    std::error_code ec;
    fs::remove(done_path, ec);
    if (ec) return Error(ec.message()).context(fmt::format("removing {}", done_path.string()));
    return {};
}

// Writes the moved lines to "done.md", then the rest to "tasks.md". The permission checks cannot
// foresee every refusal (an append-only file, a link into a folder closed to new files), so when
// "tasks.md" cannot be replaced "done.md" is restored: otherwise each retry would archive the same
// lines again.
Result<void> write_both_notes(const fs::path& done_path, const std::optional<std::string>& done_text,
                              const std::optional<std::string>& new_done, const fs::path& tasks_path,
                              const std::string& new_tasks) {
    if (new_done) TRY(replace_note_file(done_path, *new_done));
    auto written = replace_note_file(tasks_path, new_tasks);
    if (written.ok() || !new_done) return written;
    if (auto restored = restore_done_note(done_path, done_text); !restored.ok())
        return Error(fmt::format("{}; restoring {} failed: {}", written.error().to_string(), done_path.string(),
                                 restored.error().to_string()));
    return written;
}

}  // namespace

std::string write_done_archive(std::string_view body, std::string_view section, const std::vector<std::string>& lines) {
    return in_line_ending_of(body, done_archive_lf(body, section, lines));
}

std::string build_done_note(const std::optional<std::string>& existing, std::string_view section,
                            const std::vector<std::string>& lines) {
    if (existing) {
        FrontMatter fm = parse_frontmatter(*existing);
        // The archive keeps the line ending it was written with (its body alone may have none yet).
        return with_body(*existing, in_line_ending_of(*existing, done_archive_lf(fm.body, section, lines)));
    }
    nlohmann::json map = {{"title", "Done"}, {"type", "tasks"}};
    return compose_note_text(map, write_done_archive("", section, lines));
}

Result<void> backup_tasks_note(const fs::path& vault, std::string_view text) {
    std::error_code ec;
    fs::create_directories(vault / ".trash", ec);
    if (ec) return Error(ec.message());
    return replace_note_file(vault / ".trash" / "tasks.md.backup", text);
}

Result<ArchiveTasksResult> archive_tasks(AppState& state, ArchiveRule rule) {
    const std::string today_text = local_date_text();
    const CalendarDate today = TRY(parse_daily_note_date(today_text));
    HalvoConfig config;
    const fs::path vault = TRY(vault_folder(state, &config));
    // The notes the task view and note saving take, whatever the case of their names.
    const std::optional<fs::path> found_tasks = root_file_in_any_case(vault, "tasks.md");
    const fs::path done_path = root_file_in_any_case(vault, "done.md").value_or(vault / "done.md");
    ArchiveTasksResult result;
    result.archiveFilePath = vault_relative_text(vault, done_path);
    if (!found_tasks || !exists_at(*found_tasks)) return result;
    const fs::path tasks_path = *found_tasks;

    const VaultSyncContext context = resolve_vault_sync_context(vault, config);
    std::vector<PageToEmbed> to_embed;
    TRY(state.with_db([&](sqlite3& db) -> Result<void> {
        const std::string text = TRY(read_note_text(tasks_path));
        FrontMatter fm = parse_frontmatter(text);
        SortedLines sorted = sort_lines(fm.body, rule, today_text, today);
        result.movedCount = sorted.moved.size();
        result.stampedCount = sorted.stamped;
        if (sorted.moved.empty() && sorted.stamped == 0) return {};
        std::optional<std::string> done_text;
        if (!sorted.moved.empty() && exists_at(done_path)) done_text = TRY(read_note_text(done_path));
        // Both notes are checked before either is written: lines moved into "done.md" must leave
        // "tasks.md" in the same run.
        TRY(require_writable_note(tasks_path));
        if (done_text) TRY(require_writable_note(done_path));
        TRY(backup_tasks_note(vault, text));
        std::optional<std::string> new_done;
        if (!sorted.moved.empty()) new_done = build_done_note(done_text, today_text, sorted.moved);
        TRY(write_both_notes(done_path, done_text, new_done, tasks_path, with_body(text, sorted.kept)));
        if (!sorted.moved.empty()) TRY(reindex_file(context, db, done_path, to_embed));
        return reindex_file(context, db, tasks_path, to_embed);
    }));
    embed_written_pages(state, context, to_embed);
    result.tasksNote = TRY(load_note_at_path(state, tasks_path));
    return result;
}

}  // namespace halvo
