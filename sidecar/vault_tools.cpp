/*
 * Carries out a model's note tool calls and guards the paths that agents write to. A call enters
 * through run(), which checks the name against the offered specs, passes the input to one handler
 * and turns any failure into text. Handlers resolve a path through symbolic links first and test
 * containment and hidden names on the result, so a link is judged by where it leads. Writes from
 * the tools go through write_vault_file(), and the handlers record which notes were read or
 * written for the run's closing figures.
 */
#include "vault_tools.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/note_files.h"
#include "core/read_file.h"
#include "core/utf8.h"
#include "query_request.h"
#include "sync/markdown_files.h"

namespace halvo::sidecar {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A note the model reads whole must not flood the run; the per-result cap cuts further.
constexpr uintmax_t k_max_read_bytes = 4u << 20;
// Notes past this number are still counted, so the listing can say how many it left out.
constexpr size_t k_max_listed = 500;
constexpr size_t k_max_hits = 20;

json object_schema(json properties, std::vector<std::string> required) {
    return json{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

// Compares whole path components, so "/vault2/a.md" is not inside "/vault", while the root itself
// counts as inside. The comparison is purely textual: both paths must already have their links and
// ".." resolved.
bool is_within(const fs::path& root, const fs::path& path) {
    auto r = root.begin(), p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        // A root written "/vault/" iterates with an empty last component, which no name in the
        // other path would equal. Reaching it means every real component has matched.
        if (r->empty() && std::next(r) == root.end()) return true;  // trailing separator
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

std::string relative_text(const fs::path& root, const fs::path& file) {
    return file.lexically_relative(root).generic_string();
}

// Splits at blanks, tabs, newlines, commas and double quotes: the query "Tax, 2024" with its
// quotes gives "tax" and "2024". A query of separators alone gives an empty list, which
// search_notes() refuses.
std::vector<std::string> query_words(std::string_view query) {
    std::vector<std::string> words;
    std::string word;
    for (char c : ascii_lower(query)) {
        if (c == ' ' || c == '\t' || c == '\n' || c == ',' || c == '"') {
            if (!word.empty()) words.push_back(std::move(word));
            // A moved-from string has an unspecified value, so it is cleared before the next word
            // is built.
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

// The first line of the text that holds the word, trimmed to a readable length.
std::string snippet_for(std::string_view text, std::string_view lowered, std::string_view word) {
    // The offset is found in the lowered copy but used on the original, so both must have the same
    // byte layout.
    size_t at = lowered.find(word);
    // Happens when the word matched only the note's path; the caller then prints no snippet line.
    if (at == std::string_view::npos) return {};
    size_t start = text.rfind('\n', at);
    start = start == std::string_view::npos ? 0 : start + 1;
    size_t end = text.find('\n', at);
    std::string line(text.substr(start, (end == std::string_view::npos ? text.size() : end) - start));
    return cut_to_chars(std::move(line), 200);
}

}  // namespace

// Serves callers that name files by absolute path; VaultTools::resolve() is the counterpart for
// relative ones and ends in the same containment test.
Result<fs::path> resolve_absolute_in_vault(const fs::path& notes_dir, std::string_view text) {
    fs::path path(text);
    // A NUL byte would end the path early in a system call, so the file opened could differ from
    // the path checked.
    if (!path.is_absolute() || text.find('\0') != std::string_view::npos)
        return Error(fmt::format("path must be absolute: {}", text));
    std::error_code ec;
    fs::path root = fs::canonical(notes_dir, ec);
    if (ec) return Error(fmt::format("notes folder not found: {}", notes_dir.string()));
    // The weak form accepts a path whose last parts do not exist yet, which a new file needs,
    // while still following links in the part that exists.
    fs::path target = fs::weakly_canonical(path.lexically_normal(), ec);
    if (ec || !is_within(root, target)) return Error(fmt::format("path leaves the notes folder: {}", text));
    return target;
}

bool is_hidden_in_vault(const fs::path& notes_dir, const fs::path& target) {
    std::error_code ec;
    const fs::path root = fs::canonical(notes_dir, ec);
    if (ec) return false;
    // Looking only at the part below the root lets a vault at "/home/u/.notes" work normally:
    // "a.md" in it is visible, ".git/config" is hidden. The root itself comes out as "." and is
    // not hidden.
    for (const auto& part : target.lexically_relative(root))
        if (part.native().starts_with('.') && part != "." && part != "..") return true;
    return false;
}

Result<fs::path> resolve_agent_write_target(const fs::path& notes_dir, std::string_view path) {
    // Resolving comes first so that a visible link into a hidden folder is caught by its target.
    fs::path target = TRY(resolve_absolute_in_vault(notes_dir, path));
    // Same rule as the note tools: the index's ".halvo", ".git", other editors' settings.
    if (is_hidden_in_vault(notes_dir, target))
        return Error(fmt::format("files are not written into hidden folders or under hidden names (starting with \".\"): {}", path));
    return target;
}

Result<void> write_vault_file(const fs::path& target, std::string_view text) {
    // A text of exactly the limit still passes. The check precedes any change on disk, so a
    // refused text leaves no new folders behind.
    if (text.size() > k_max_written_note_bytes)
        return Error(fmt::format("the text is longer than the {} MiB limit", k_max_written_note_bytes >> 20));
    std::error_code ec;
    // The link itself is examined, not followed: a target that is still a symbolic link counts as
    // no regular file and is refused.
    auto status = fs::symlink_status(target, ec);
    // A missing file may also set the error code, so an error here leads on to creation instead of
    // ending the call.
    if (!ec && fs::exists(status)) {
        if (!fs::is_regular_file(status)) return Error(fmt::format("not a note file: {}", target.string()));
        return replace_note_file(target, text);
    }
    // Folders that already exist are no error.
    fs::create_directories(target.parent_path(), ec);
    if (ec) return Error(ec.message());
    return create_note_file(target, text);
}

std::string appended_text(std::string_view existing, std::string_view text) {
    std::string out(existing);
    // Adds just the newlines that are lacking: "a" gets two, "a\n" gets one, "a\n\n" gets none.
    // Empty existing text gets none either, so a new note does not start with blank lines.
    if (!out.empty() && !out.ends_with("\n\n")) out += out.ends_with('\n') ? "\n" : "\n\n";
    out += text;
    return out;
}

uint64_t count_chars(std::string_view text) {
    uint64_t count = 0;
    for_each_scalar(text, [&](char32_t, std::string_view) { ++count; });
    return count;
}

// Measures the bytes of the first max_chars scalars and trims once at the end, so a multi-byte
// character is never split: "héy" cut to 2 keeps 3 bytes, "hé".
std::string cut_to_chars(std::string text, uint64_t max_chars) {
    if (max_chars == 0) return text;
    uint64_t count = 0;
    size_t bytes = 0;
    bool cut = false;
    for_each_scalar(text, [&](char32_t, std::string_view piece) {
        if (cut) return;
        // The cut is marked only when a further scalar turns up, so a text of exactly max_chars
        // stays whole. The callback cannot stop the walk and skips the remaining pieces instead.
        if (count == max_chars) {
            cut = true;
            return;
        }
        ++count;
        bytes += piece.size();
    });
    // The pieces are views into this string, so it must not be resized until the walk is over.
    if (cut) text.resize(bytes);
    return text;
}

// The specs built here are also the list run() checks names against, so a tool left out is refused
// as well as not offered.
VaultTools::VaultTools(fs::path notes_dir, bool include_search) : m_notes_dir(std::move(notes_dir)) {
    m_specs.push_back({"list_notes",
                       "List the Markdown notes in the user's notes folder, or in one folder of it. "
                       "Paths are relative to the notes folder.",
                       object_schema({{"dir", {{"type", "string"},
                                               {"description", "Folder relative to the notes folder; empty for all"}}}},
                                     {})});
    if (include_search)
        m_specs.push_back({"search_notes",
                           "Search the user's notes for words; answers matching note paths with a matching line.",
                           object_schema({{"query", {{"type", "string"}, {"description", "Words to look for"}}}},
                                         {"query"})});
    m_specs.push_back({"read_note", "Read one note of the user's notes folder.",
                       object_schema({{"path", {{"type", "string"},
                                                {"description", "Note path relative to the notes folder"}}}},
                                     {"path"})});
    const json write_input = {
        {"path", {{"type", "string"}, {"description", "Note path relative to the notes folder, ending in .md"}}},
        {"content", {{"type", "string"}, {"description", "Markdown text"}}}};
    m_specs.push_back({"write_note",
                       "Create a Markdown note in the user's notes folder, or replace the whole text of one.",
                       object_schema(write_input, {"path", "content"})});
    m_specs.push_back({"append_note",
                       "Add Markdown text at the end of a note in the user's notes folder (created when missing).",
                       object_schema(write_input, {"path", "content"})});
}

Result<fs::path> VaultTools::resolve(std::string_view relative) const {
    if (relative.empty()) return Error("a path is required");
    fs::path path(relative);
    if (path.is_absolute() || relative.find('\0') != std::string_view::npos)
        return Error(fmt::format("path must be relative to the notes folder: {}", relative));
    // Normalizing first lets "a/../b.md" through as "b.md"; a ".." that survives it climbs above
    // the notes folder.
    for (const auto& part : path.lexically_normal())
        if (part == "..") return Error(fmt::format("path leaves the notes folder: {}", relative));
    std::error_code ec;
    fs::path root = fs::canonical(m_notes_dir, ec);
    if (ec) return Error(fmt::format("notes folder not found: {}", m_notes_dir.string()));
    // Repeats the containment test after links are followed, since a path without ".." can still
    // lead out through a linked folder.
    fs::path target = fs::weakly_canonical(root / path.lexically_normal(), ec);
    if (ec || !is_within(root, target)) return Error(fmt::format("path leaves the notes folder: {}", relative));
    return target;
}

std::string VaultTools::run(std::string_view name, const json& input) {
    try {
        // Stays in place when no branch below matches, so an unknown or unoffered name needs no
        // case of its own.
        Result<std::string> result = Error(fmt::format("unknown tool: {}", name));
        bool known = std::any_of(m_specs.begin(), m_specs.end(), [&](const ToolSpec& s) { return s.name == name; });
        if (known && name == "list_notes") result = list_notes(input);
        else if (known && name == "search_notes") result = search_notes(input);
        else if (known && name == "read_note") result = read_note(input);
        else if (known && name == "write_note") result = write_note(input, false);
        else if (known && name == "append_note") result = write_note(input, true);
        if (!result.ok()) return "Error: " + result.error().message();
        return std::move(result).release_value();
    } catch (const std::exception& e) {
        return std::string("Error: ") + e.what();
    }
}

Result<std::string> VaultTools::list_notes(const json& input) {
    std::string dir = text_member(input, "dir");
    std::error_code ec;
    fs::path root = fs::canonical(m_notes_dir, ec);
    if (ec) return Error(fmt::format("notes folder not found: {}", m_notes_dir.string()));
    fs::path base = root;
    // "." and "/" stand for the whole vault; without this, resolve() would refuse "/" as absolute.
    if (!dir.empty() && dir != "." && dir != "/") base = TRY(resolve(dir));
    std::string out;
    size_t listed = 0, total = 0;
    for (const auto& file : list_markdown_files(base)) {
        // The walk follows links to folders: leave out what lies outside the vault.
        fs::path real = fs::weakly_canonical(file, ec);
        if (ec || !is_within(root, real)) continue;
        ++total;
        // Counting goes on after the list is full: 620 notes give 500 paths and "(120 more notes
        // not listed)".
        if (listed == k_max_listed) continue;
        // Prints the path the walk found, not the link's target, so the note appears where it sits
        // in the vault.
        out += relative_text(root, file.lexically_normal()) + "\n";
        ++listed;
    }
    if (total == 0) return std::string("No notes found.");
    if (total > listed) out += fmt::format("({} more notes not listed)\n", total - listed);
    return out;
}

Result<std::string> VaultTools::search_notes(const json& input) {
    std::string query = text_member(input, "query");
    auto words = query_words(query);
    if (words.empty()) return Error("a query is required");
    std::error_code ec;
    fs::path root = fs::canonical(m_notes_dir, ec);
    if (ec) return Error(fmt::format("notes folder not found: {}", m_notes_dir.string()));
    std::string out;
    size_t hits = 0;
    for (const auto& file : list_markdown_files(root)) {
        // Unlike the listing, the search ends at the cap and does not say whether more notes
        // match.
        if (hits == k_max_hits) break;
        fs::path real = fs::weakly_canonical(file, ec);
        if (ec || !is_within(root, real)) continue;
        // The size call is the left operand so that it sets the error code before the right one
        // reads it. Notes too large or not measurable are skipped, as unreadable ones are below;
        // one bad note does not fail the search.
        if (fs::file_size(real, ec) > k_max_read_bytes || ec) continue;
        auto text = read_note_text(real);
        if (!text.ok()) continue;
        std::string rel = relative_text(root, file.lexically_normal());
        std::string lowered = ascii_lower(*text);
        std::string lowered_path = ascii_lower(rel);
        // Every word must occur, but each may be in the text or the path: "budget march" finds
        // "march/plan.md" when its text mentions a budget. Words match as substrings, so "art"
        // also finds "party".
        bool all = std::all_of(words.begin(), words.end(), [&](const std::string& w) {
            return lowered.find(w) != std::string::npos || lowered_path.find(w) != std::string::npos;
        });
        if (!all) continue;
        ++hits;
        out += rel + "\n";
        // Shows a line for the first query word only, even if the others occur elsewhere in the
        // note.
        std::string line = snippet_for(*text, lowered, words.front());
        if (!line.empty()) out += "  " + line + "\n";
    }
    if (hits == 0) return std::string("No matching notes.");
    return out;
}

Result<std::string> VaultTools::read_note(const json& input) {
    std::string rel = text_member(input, "path");
    fs::path path = TRY(resolve(rel));
    std::error_code ec;
    auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) return Error(fmt::format("note not found: {}", rel));
    if (!fs::is_regular_file(status)) return Error(fmt::format("not a note file: {}", rel));
    if (fs::file_size(path, ec) > k_max_read_bytes) return Error(fmt::format("note too large to read: {}", rel));
    auto text = read_note_text(path);
    if (!text.ok()) return Error(fmt::format("could not read {}", rel));
    // Stores the resolved path in a set, so a note read twice, or through two links, counts once.
    m_touched.insert(path.string());
    return std::move(text).release_value();
}

Result<std::string> VaultTools::write_note(const json& input, bool append) {
    std::string rel = text_member(input, "path");
    // contains() is false for input that is not an object, so the indexing after it is not reached
    // then. An empty string is valid content.
    if (!input.contains("content") || !input["content"].is_string()) return Error("content is required");
    const std::string content = input["content"].get<std::string>();
    fs::path path = TRY(resolve(rel));
    // Tests the resolved path, so a link named "a.md" that leads to "a.txt" is refused. The
    // comparison is case-sensitive: ".MD" does not pass.
    if (path.extension() != ".md") return Error(fmt::format("only Markdown notes (.md) can be written: {}", rel));
    // The vault's own ".halvo" folder, ".git", ".obsidian" and the like are no place for a note,
    // and a note under a hidden name is one the user never sees.
    if (is_hidden_in_vault(m_notes_dir, path))
        return Error(fmt::format("notes are not written into hidden folders or under hidden names (starting with \".\"): {}", rel));
    std::string text = content;
    std::error_code ec;
    // Appending to a missing note skips this block and becomes a plain write of the content.
    if (append && fs::exists(path, ec)) {
        if (!fs::is_regular_file(path, ec)) return Error(fmt::format("not a note file: {}", rel));
        if (fs::file_size(path, ec) > k_max_read_bytes) return Error(fmt::format("note too large to append to: {}", rel));
        auto existing = read_file_bytes(path);
        if (!existing.ok()) return Error(fmt::format("could not read {}", rel));
        // The joined text can exceed the write limit although both parts were below it;
        // write_vault_file() checks the sum.
        text = appended_text(existing.value(), content);
    }
    auto written = write_vault_file(path, text);
    if (!written.ok()) return Error(fmt::format("could not write {}: {}", rel, written.error().message()));
    // Recorded only after a successful write, so failed attempts appear in neither the count nor
    // the saved paths.
    m_touched.insert(path.string());
    // The path has its links resolved, so the root must be canonical too for the relative form to
    // come out right. For a linked note this names the target.
    const std::string saved = relative_text(fs::canonical(m_notes_dir, ec), path);
    // The linear search keeps the order of first writes, which a set would lose.
    if (std::find(m_saved.begin(), m_saved.end(), saved) == m_saved.end()) m_saved.push_back(saved);
    return fmt::format("{} {}", append ? "Appended to" : "Wrote", saved);
}

}  // namespace halvo::sidecar
