/*
 * Finds the task note at the vault root and stamps completed task lines that carry no done date.
 * stamp_missing_done_dates drives the line functions: line_pieces cuts the text, split_line_ending
 * sets the break aside, is_checked_task_line and find_done_date choose the lines, and
 * stamp_done_date rewrites them. The pieces are views into the caller's text, which must outlive
 * them. Lines that are not chosen are copied byte for byte.
 */
#include "notes/task_note_lines.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/note_files.h"
#include "notes/unicode_text.h"
#include "parser/white_space.h"
#include "sync/path_text.h"

namespace halvo {

namespace fs = std::filesystem;

bool is_tasks_note_file(const fs::path& path, const fs::path& vault) {
    std::string name = path.filename().string();
    // "tasks.md" is eight bytes long, so names of another length are dismissed before any
    // lower-casing.
    if (!is_valid_utf8(name) || name.size() != 8) return false;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name != "tasks.md") return false;
    fs::path parent = path.parent_path();
    if (parent.native() == vault.native()) return true;
    // Rebuilds a path from its non-empty parts, which drops a trailing separator: "/v/" and "/v"
    // then compare equal. Links, "." and ".." are not resolved.
    auto clean = [](const fs::path& p) {
        fs::path out;
        for (const auto& part : p)
            if (!part.empty()) out /= part;
        return out;
    };
    return clean(parent) == clean(vault);
}

std::optional<fs::path> root_file_in_any_case(const fs::path& vault, std::string_view name) {
    if (entry_exists(vault / name)) return vault / name;
    std::optional<std::string> found;
    std::error_code ec;
    for (fs::directory_iterator it(vault, ec), end; !ec && it != end; it.increment(ec)) {
        std::string entry = it->path().filename().string();
        // Directory order is unspecified, so the smallest name in byte order is kept to make the
        // choice repeatable: of "Tasks.md" and "TASKS.md" the second wins, as 'A' sorts before
        // 'a'.
        if (entry.size() == name.size() && ascii_lower(entry) == name && (!found || entry < *found)) found = std::move(entry);
    }
    if (!found) return std::nullopt;
    return vault / *found;
}

std::vector<std::string_view> line_pieces(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            end = text.size();
        } else {
            // A "\r\n" pair counts as one break, so "a\r\nb" gives "a\r\n" and "b" with no empty
            // line between them. The end always moves past the start, which keeps the loop
            // advancing.
            end += text.substr(end, 2) == "\r\n" ? 2 : 1;
        }
        out.push_back(text.substr(start, end - start));
        start = end;
    }
    return out;
}

std::pair<std::string_view, std::string_view> split_line_ending(std::string_view piece) {
    // The pair is tested first; otherwise the single "\n" case would match and leave the "\r" in
    // the text.
    if (piece.ends_with("\r\n")) return {piece.substr(0, piece.size() - 2), piece.substr(piece.size() - 2)};
    if (piece.ends_with('\n') || piece.ends_with('\r'))
        return {piece.substr(0, piece.size() - 1), piece.substr(piece.size() - 1)};
    return {piece, {}};
}

bool is_checked_task_line(std::string_view text) {
    if (text.empty() || text[0] != '-') return false;
    size_t i = 1;
    size_t blanks = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i, ++blanks;
    if (blanks == 0) return false;
    std::string_view rest = text.substr(i);
    // The size test guards the read of rest[3], so "- [x]" with nothing after the bracket is not a
    // completed line.
    if (rest.size() < 4 || rest[0] != '[' || (rest[1] != 'x' && rest[1] != 'X') || rest[2] != ']') return false;
    return rest[3] == ' ' || rest[3] == '\t';
}

std::optional<std::string> find_done_date(std::string_view text) {
    for (;;) {
        text = trim_leading_white_space(text);
        if (text.empty()) return std::nullopt;
        size_t end = 0;
        while (end < text.size()) {
            std::string_view rest = text.substr(end);
            // A word ends where trimming the remainder would remove something, so splitting and
            // trimming share one definition of white space.
            if (trim_leading_white_space(rest).size() != rest.size()) break;
            ++end;
        }
        std::string_view word = text.substr(0, end);
        if (word.starts_with("done:")) {
            if (word.size() == 5) return std::nullopt;
            return std::string(word.substr(5));
        }
        text.remove_prefix(end);
    }
}

std::string stamp_done_date(std::string_view text, std::string_view date) {
    std::string_view head = trim_trailing_white_space(text);
    std::string_view tail = text.substr(head.size());
    // The last comment is used, and only if it holds "id:" and closes the line. "- [x] Pay <!--
    // id:7 -->" stamped with D becomes "- [x] Pay done:D <!-- id:7 -->", which keeps the id at the
    // end. Trailing white space is put back after it.
    size_t comment = head.rfind("<!--");
    if (comment != std::string_view::npos && head.substr(comment).find("id:") != std::string_view::npos &&
        head.ends_with("-->")) {
        std::string_view before = trim_trailing_white_space(head.substr(0, comment));
        return fmt::format("{} done:{} {}{}", before, date, head.substr(comment), tail);
    }
    return fmt::format("{} done:{}{}", head, date, tail);
}

std::pair<std::string, size_t> stamp_missing_done_dates(std::string_view text, std::string_view today) {
    std::string out;
    size_t stamped = 0;
    for (std::string_view piece : line_pieces(text)) {
        auto [content, ending] = split_line_ending(piece);
        // The tests and the stamp work on the content without its break, so the date lands before
        // the line ending, which is added back afterwards.
        if (is_checked_task_line(content) && !find_done_date(content)) {
            out += stamp_done_date(content, today);
            out += ending;
            ++stamped;
        } else {
            out += piece;
        }
    }
    return {out, stamped};
}

}  // namespace halvo
