#include "agent_paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <deque>
#include <optional>
#include <system_error>
#include <tuple>
#include <unordered_set>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/environment.h"
#include "core/percent_decode.h"
#include "core/text_trim.h"

namespace halvo::sidecar {

namespace fs = std::filesystem;

namespace {

// Views into `text`, which must outlive them.
std::vector<std::string_view> components(std::string_view text) {
    std::vector<std::string_view> parts;
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = std::min(text.find('/', at), text.size());
        if (end > at) parts.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return parts;
}

// The path part of a "file:" URI: "file:///p", "file://host/p" and "file:/p" name "/p" (a host
// is not trusted to be this machine, nor to be another), "file:p" names "p".
std::string file_uri_path(std::string_view uri) {
    std::string_view rest = uri.substr(5);
    if (rest.starts_with("//")) {
        size_t slash = rest.find('/', 2);
        return slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));
    }
    return std::string(rest);
}

// Written out plainly: "/a/b", or "/".
std::string joined(const std::vector<std::string_view>& parts) {
    size_t size = 0;
    for (auto part : parts) size += part.size() + 1;
    std::string text;
    text.reserve(size);
    for (auto part : parts) (text += '/') += part;
    return text.empty() ? std::string("/") : text;
}

bool holds_escape(std::string_view text) {
    for (size_t at = text.find('%'); at != std::string_view::npos && at + 2 < text.size(); at = text.find('%', at + 1))
        if (std::isxdigit(static_cast<unsigned char>(text[at + 1])) && std::isxdigit(static_cast<unsigned char>(text[at + 2])))
            return true;
    return false;
}

std::string without(std::string_view text, char dropped) {
    std::string out;
    for (char c : text)
        if (c != dropped) out += c;
    return out;
}

// The lines of a text one at a time, without their ends ("\n" or "\r\n"), as views into it;
// nothing after a last "\n". Lazy, so a patch of millions of lines costs no list of them.
class LineCursor {
public:
    explicit LineCursor(std::string_view text) : m_text(text) {}
    bool done() const { return m_at >= m_text.size(); }
    std::string_view next() {
        size_t end = std::min(m_text.find('\n', m_at), m_text.size());
        std::string_view line = m_text.substr(m_at, end - m_at);
        m_at = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        return line;
    }
    std::string_view peek() const { return LineCursor(*this).next(); }

private:
    std::string_view m_text;
    size_t m_at = 0;
};

template <size_t N>
const std::string_view* head_of(std::string_view line, const std::string_view (&heads)[N]) {
    auto head = std::find_if(std::begin(heads), std::end(heads), [&](auto h) { return line.starts_with(h); });
    return head == std::end(heads) ? nullptr : head;
}

// Whether `text` is a "*** Begin Patch" ... "*** End Patch" patch. Every line of text in it
// starts with a mark (" ", "+", "-", "@@") and follows the file it goes to.
bool is_begin_patch(std::string_view text) {
    static constexpr std::string_view k_file_heads[] = {"*** Add File: ", "*** Update File: ", "*** Delete File: ",
                                                        "*** Move to: ", "*** Move File: "};
    const std::string_view body = trim_ascii_white_space(text);
    if (!body.starts_with("*** Begin Patch") || !body.ends_with("*** End Patch")) return false;
    LineCursor lines(body);
    if (trim_ascii_white_space(lines.next()) != "*** Begin Patch") return false;
    bool in_file = false;
    while (!lines.done()) {
        const std::string_view line = lines.next();
        if (lines.done()) return trim_ascii_white_space(line) == "*** End Patch";
        if (line.empty()) continue;
        if (line[0] == ' ' || line[0] == '+' || line[0] == '-' || line.starts_with("@@")) {
            if (!in_file) return false;
        } else if (head_of(line, k_file_heads)) {
            in_file = true;
        } else if (trim_ascii_white_space(line) != "*** End of File") {
            return false;
        }
    }
    return false;
}

// "-12,3" or "+4": the count of lines after the comma (1 when none).
std::optional<size_t> hunk_side(std::string_view range, char sign) {
    if (range.empty() || range[0] != sign) return std::nullopt;
    range.remove_prefix(1);
    size_t comma = range.find(',');
    size_t start = 0, count = 1;
    auto number = [](std::string_view digits, size_t& value) {
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        return ec == std::errc() && end == digits.data() + digits.size() && !digits.empty();
    };
    if (!number(range.substr(0, comma), start)) return std::nullopt;
    if (comma != std::string_view::npos && !number(range.substr(comma + 1), count)) return std::nullopt;
    return count;
}

// The line counts of a hunk's "@@ -a,b +c,d @@" line, old then new.
std::optional<std::pair<size_t, size_t>> hunk_counts(std::string_view line) {
    if (!line.starts_with("@@ ")) return std::nullopt;
    std::string_view rest = line.substr(3);
    size_t space = rest.find(' ');
    size_t close = rest.find(" @@");
    if (space == std::string_view::npos || close == std::string_view::npos || close < space) return std::nullopt;
    auto old_count = hunk_side(rest.substr(0, space), '-');
    auto new_count = hunk_side(rest.substr(space + 1, close - space - 1), '+');
    if (!old_count || !new_count) return std::nullopt;
    return std::pair{*old_count, *new_count};
}

// A hunk read by the counts of its "@@" line, as `git apply` and `patch` read it: a removed line
// "-- x" is text, not a "--- " header.
class HunkLines {
public:
    void start(std::pair<size_t, size_t> counts) { std::tie(m_old_left, m_new_left) = counts; }
    bool open() const { return m_old_left > 0 || m_new_left > 0; }
    // Whether `line` is a line of the open hunk; one that is not ends it.
    bool take(std::string_view line) {
        const char mark = line.empty() ? ' ' : line[0];  // some tools drop the blank of an empty line
        if (mark == ' ' && m_old_left > 0 && m_new_left > 0) --m_old_left, --m_new_left;
        else if (mark == '-' && m_old_left > 0) --m_old_left;
        else if (mark == '+' && m_new_left > 0) --m_new_left;
        else if (mark != '\\') return m_old_left = m_new_left = 0, false;
        return true;
    }

private:
    size_t m_old_left = 0, m_new_left = 0;
};

// Whether `text` is wholly a unified diff: headers, hunks, and a diff's own lines.
bool is_unified_diff(std::string_view text) {
    static constexpr std::string_view k_heads[] = {"rename from ", "rename to ", "copy from ", "copy to ",
                                                   "new file mode ", "deleted file mode ", "old mode ", "new mode ",
                                                   "similarity index ", "dissimilarity index ", "index ", "diff --git "};
    bool headed = false;
    HunkLines hunk;
    for (LineCursor lines(text); !lines.done();) {
        const std::string_view line = lines.next();
        if (hunk.open()) {
            if (!hunk.take(line)) return false;
        } else if (auto counts = hunk_counts(line)) {
            hunk.start(*counts);
            headed = true;
        } else if (line.starts_with("--- ") && !lines.done() && lines.peek().starts_with("+++ ")) {
            lines.next();
            headed = true;
        } else if (line.starts_with("diff --git ")) {
            headed = true;
        } else if (!line.empty() && line[0] != '\\' && !head_of(line, k_heads)) {
            return false;
        }
    }
    return headed && !hunk.open();
}

// The blanks a name may end at (every ASCII white space but the line's end).
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view without_leading_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    return text;
}

std::string_view without_trailing_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

// A name written in C-style quotes ("a/caf\303\251.md"), from `quoted`'s opening quote to its
// closing one, unescaped; what follows is not read, as git and patch do not. An unclosed one is
// read to its end.
std::string c_unquoted(std::string_view quoted) {
    std::string out;
    for (size_t i = 1; i < quoted.size() && quoted[i] != '"'; ++i) {
        if (quoted[i] != '\\' || i + 1 >= quoted.size()) {
            out += quoted[i];
            continue;
        }
        char c = quoted[++i];
        static constexpr std::string_view k_from = "abtnvfr", k_to = "\a\b\t\n\v\f\r";
        if (c >= '0' && c <= '7') {
            int code = 0;
            for (int digits = 0; digits < 3 && i < quoted.size() && quoted[i] >= '0' && quoted[i] <= '7'; ++digits)
                code = code * 8 + (quoted[i++] - '0');
            --i;
            out += char(code);
        } else if (size_t k = k_from.find(c); k != std::string_view::npos) {
            out += k_to[k];
        } else {
            out += c;
        }
    }
    return out;
}

// The bytes of the quoted name `quoted` starts with, its quotes included (all of an unclosed one).
size_t quoted_size(std::string_view quoted) {
    for (size_t i = 1; i < quoted.size(); ++i) {
        if (quoted[i] == '\\') ++i;
        else if (quoted[i] == '"') return i + 1;
    }
    return quoted.size();
}

// Whether `text` is a date as diff writes one after a name, running to the end:
// "2024-01-01 10:00:00[.123456789] [+0100]" (git then reads all before it as the name, tabs too).
bool is_diff_date(std::string_view text) {
    size_t at = 0;
    auto digits = [&](size_t count) {
        for (size_t i = 0; i < count; ++i, ++at)
            if (at >= text.size() || !std::isdigit(static_cast<unsigned char>(text[at]))) return false;
        return true;
    };
    auto mark = [&](std::string_view marks) { return at < text.size() && marks.find(text[at++]) != std::string_view::npos; };
    if (!(digits(4) && mark("-") && digits(2) && mark("-") && digits(2) && mark(" T") && digits(2) && mark(":") &&
          digits(2) && mark(":") && digits(2)))
        return false;
    if (at < text.size() && text[at] == '.') {
        ++at;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
    }
    std::string_view zone = without_leading_blanks(text.substr(std::min(at, text.size())));
    if (!zone.empty() && (zone[0] == '+' || zone[0] == '-')) {
        size_t end = 1;
        while (end < zone.size() && (std::isdigit(static_cast<unsigned char>(zone[end])) || zone[end] == ':')) ++end;
        if (end == 1) return false;
        zone.remove_prefix(end);
    }
    return without_leading_blanks(zone).empty();
}

// Whether a mode a diff gives ("100644", as octal digits) is a plain file's; text that is no mode
// makes none. A link's target is a place the write rule never saw, and a submodule another
// repository.
bool plain_file_mode_or_none(std::string_view mode) {
    mode = trim_ascii_white_space(mode);
    if (mode.empty() || mode[0] < '0' || mode[0] > '7') return true;
    size_t end = 0;
    while (end < mode.size() && mode[end] >= '0' && mode[end] <= '7') ++end;
    mode = mode.substr(0, end);
    return mode == "100644" || mode == "100755" || mode == "100664";
}

// How the rest of a file line is read.
enum class NameForm {
    header,  // "--- ", "+++ ", "*** ", "Index:": up to a blank, a tab or a date, or in quotes
    whole,   // "rename to ", "*** Add File: ", ...: the whole rest besides
    git,     // "diff --git ": two names, split where git or patch splits them
};

// Calls `visit` with every name a patch applier may read in a patch's text, each once, each also
// as `patch -pN` reads it (without its first N names).
class PatchNames {
public:
    explicit PatchNames(const PatchPathVisitor& visit) : m_visit(visit) {}

    Result<void> line(std::string_view line) {
        struct Head {
            std::string_view text;
            NameForm form;
        };
        static constexpr Head k_heads[] = {
            {"--- ", NameForm::header},           {"+++ ", NameForm::header},        {"*** ", NameForm::header},
            {"Index:", NameForm::header},         {"rename from ", NameForm::whole}, {"rename to ", NameForm::whole},
            {"copy from ", NameForm::whole},      {"copy to ", NameForm::whole},     {"rename old ", NameForm::whole},
            {"rename new ", NameForm::whole},     {"*** Add File:", NameForm::whole}, {"*** Update File:", NameForm::whole},
            {"*** Delete File:", NameForm::whole}, {"*** Move to:", NameForm::whole}, {"*** Move File:", NameForm::whole},
            {"diff --git ", NameForm::git}};
        static constexpr std::string_view k_mode_heads[] = {"new file mode ", "deleted file mode ", "old mode ", "new mode "};
        // patch finds a header after any indent of blanks and "X"s.
        std::string_view at = line;
        while (!at.empty() && (at[0] == ' ' || at[0] == '\t' || at[0] == 'X')) at.remove_prefix(1);
        bool named = false;
        for (const auto& head : k_heads) {
            if (!at.starts_with(head.text)) continue;
            if (line.size() > k_max_patch_file_line_bytes)
                return Error(fmt::format("a patch's file line longer than k_max_patch_file_line_bytes ({}) bytes: {}...",
                                         k_max_patch_file_line_bytes, line.substr(0, 80)));
            named = true;
            TRY(names(at.substr(head.text.size()), head.form));
        }
        if (named) return {};
        const std::string_view* mode_head = head_of(at, k_mode_heads);
        std::string_view mode = mode_head ? at.substr(mode_head->size()) : std::string_view();
        if (!mode_head && at.starts_with("index ")) {
            // "index 1111111..2222222 100644"
            std::string_view rest = at.substr(6);
            size_t space = rest.find(' ');
            if (rest.find("..") < space && space != std::string_view::npos) mode = rest.substr(space + 1);
        }
        if (!plain_file_mode_or_none(mode)) return Error(fmt::format("a diff that makes a link or a submodule: {}", line));
        return {};
    }

private:
    Result<void> names(std::string_view rest, NameForm form) {
        const std::string_view trimmed = without_leading_blanks(rest);
        for (std::string_view text : {rest, trimmed}) {
            if (form == NameForm::git) TRY(git_names(text));
            else TRY(header_names(text, form));
            if (text.size() == trimmed.size()) break;
        }
        return {};
    }

    Result<void> header_names(std::string_view text, NameForm form) {
        if (text.starts_with('"')) TRY(name(c_unquoted(text)));
        const size_t tab = text.find('\t');
        // patch ends a name at a blank, or at a tab where one follows; git at a tab.
        for (size_t at = 1; at < text.size() && at <= tab; ++at)
            if (is_blank(text[at])) TRY(name(text.substr(0, at)));
        // git reads all but a date after the name as the name; a header's text after a tab is a
        // date or more of the name, and only more of the name reaches another folder.
        bool whole = form == NameForm::whole || tab == std::string_view::npos ||
                     text.find('/', tab) != std::string_view::npos;
        for (size_t at = tab; whole && at < text.size(); ++at)
            if (is_blank(text[at])) TRY(name(without_trailing_blanks(text.substr(0, at))));
        if (whole) TRY(name(text));
        for (size_t at = 1; at < text.size(); ++at)
            if (is_blank(text[at]) && !is_blank(text[at - 1]) && is_diff_date(without_leading_blanks(text.substr(at))))
                TRY(name(text.substr(0, at)));
        return {};
    }

    // git reads a "diff --git" line's names in quotes, or where the line splits into two names
    // that are the same once their first N names are dropped; patch reads its first word, and its
    // second when there are only two, a word in quotes being one.
    Result<void> git_names(std::string_view text) {
        for (size_t at = 0; at < text.size(); ++at)
            if (text[at] == '"' && (at == 0 || is_blank(text[at - 1]))) {
                TRY(name(c_unquoted(text.substr(at))));
                if (at > 0) TRY(name(without_trailing_blanks(text.substr(0, at))));
                std::string_view after = without_leading_blanks(text.substr(at + quoted_size(text.substr(at))));
                TRY(name(after));
                TRY(name(after.substr(0, std::find_if(after.begin(), after.end(), is_blank) - after.begin())));
            }
        const size_t first_end = std::find_if(text.begin(), text.end(), is_blank) - text.begin();
        TRY(name(text.substr(0, first_end)));
        std::string_view second = without_leading_blanks(text.substr(first_end));
        size_t second_end = std::find_if(second.begin(), second.end(), is_blank) - second.begin();
        if (without_leading_blanks(second.substr(second_end)).empty()) TRY(name(second.substr(0, second_end)));
        for (size_t at = 1; at + 1 < text.size(); ++at)
            if (is_blank(text[at]) && same_once_stripped(text.substr(0, at), text.substr(at + 1))) TRY(name(text.substr(0, at)));
        return {};
    }

    // Whether `a` and `b` end in the same nonempty names, each right after a "/" or at its start.
    static bool same_once_stripped(std::string_view a, std::string_view b) {
        size_t common = 0;
        while (common < a.size() && common < b.size() && a[a.size() - 1 - common] == b[b.size() - 1 - common]) ++common;
        for (size_t length = 1; length <= common; ++length) {
            bool a_starts = length == a.size() || a[a.size() - 1 - length] == '/';
            bool b_starts = length == b.size() || b[b.size() - 1 - length] == '/';
            if (a_starts && b_starts) return true;
        }
        return false;
    }

    // The name and every name it holds after a "/": `patch -pN` drops the first N.
    // Each form read costs its bytes, so a line of many names in many forms ends the walk.
    Result<void> name(std::string_view text) {
        if (text.empty() || text == "/dev/null") return {};
        for (size_t from = 0;;) {
            std::string_view rest = text.substr(from);
            if (rest.size() > m_bytes_left)
                return Error(fmt::format("a patch's names add up to more than k_max_path_bytes ({}) bytes", k_max_path_bytes));
            m_bytes_left -= rest.size();
            if (!rest.empty() && m_seen.emplace(rest).second) TRY(m_visit(rest));
            size_t slash = text.find('/', from);
            if (slash == std::string_view::npos) return {};
            from = slash + 1;
        }
    }

    const PatchPathVisitor& m_visit;
    std::unordered_set<std::string> m_seen;
    size_t m_bytes_left = k_max_path_bytes;
};

}  // namespace

Result<bool> each_patch_path(std::string_view text, const PatchPathVisitor& visit) {
    PatchNames names(visit);
    HunkLines hunk;
    for (LineCursor lines(text); !lines.done();) {
        const std::string_view line = lines.next();
        if (hunk.open() && hunk.take(line)) continue;
        if (auto counts = hunk_counts(line)) hunk.start(*counts);
        else TRY(names.line(line));
    }
    return is_begin_patch(text) || is_unified_diff(text);
}


Result<AgentPaths> AgentPaths::open(const fs::path& notes_dir) {
    std::error_code ec;
    fs::path root = notes_dir.empty() ? fs::path() : fs::canonical(notes_dir, ec);
    if (notes_dir.empty() || ec || !fs::is_directory(root, ec))
        return Error(fmt::format("notes folder not found: {}", notes_dir.string()));
    AgentPaths paths(std::move(root));
    for (auto part : components(paths.m_root.native())) paths.m_root_parts.emplace_back(part);
    return paths;
}

Result<void> AgentPaths::each_reading(std::string_view text, const ReadingVisitor& visit) {
    std::vector<std::string> seen;
    auto one = [&](std::string form) -> Result<void> {
        TRY(spend_bytes(form.size()));
        if (std::find(seen.begin(), seen.end(), form) != seen.end()) return {};
        if (form.find('\0') != std::string::npos) return Error(fmt::format("holds a NUL byte: {}", text));
        PathReading reading;
        if (form.starts_with('~')) {
            // "~user" is another user's home: outside whatever it resolves to.
            if (form.size() > 1 && form[1] != '/') return Error(fmt::format("names another user's home folder: {}", text));
            auto home = nonempty_environment_value("HOME");
            if (!home) return Error(fmt::format("names the home folder, which is not set: {}", text));
            reading.path = *home + "/" + form.substr(1);
        } else if (form.starts_with('/')) {
            reading.path = form;
        } else {
            // A bare name and "x://y" alike: a tool given them opens them under its working folder.
            reading.path = m_root.native() + "/" + form;
            reading.relative = true;
        }
        reading.written = form;
        seen.push_back(std::move(form));
        return visit(reading);
    };
    // A form as written, as a "file:" URI's path, and both again as a shell reads "\." as ".".
    auto with_escapes_read = [&](const std::string& form) -> Result<void> {
        TRY(one(form));
        if (ascii_lower(std::string_view(form).substr(0, 5)) == "file:") TRY(one(file_uri_path(form)));
        if (form.find('\\') == std::string::npos) return {};
        std::string unescaped = without(form, '\\');
        if (ascii_lower(std::string_view(unescaped).substr(0, 5)) == "file:") TRY(one(file_uri_path(unescaped)));
        return one(std::move(unescaped));
    };
    const std::string_view trimmed = trim_white_space(text);
    const std::string_view seeds[] = {text, trimmed};
    for (size_t seed = 0; seed < (trimmed.size() == text.size() ? 1 : 2); ++seed) {
        std::string current(seeds[seed]);
        TRY(with_escapes_read(current));
        for (int round = 0; holds_escape(current); ++round) {
            std::string decoded = percent_decode(current);
            if (decoded == current) break;
            if (round == k_max_percent_decodes)
                return Error(fmt::format("still percent-encoded after k_max_percent_decodes ({}) decodings: {}",
                                         k_max_percent_decodes, text));
            current = std::move(decoded);
            TRY(with_escapes_read(current));
        }
    }
    return {};
}

Result<std::vector<std::string>> AgentPaths::landings(std::string_view path) {
    TRY(spend_bytes(path.size()));
    std::vector<std::string_view> parts = components(path);
    // Path libraries drop "x/.." before anything is looked up.
    std::vector<std::string_view> normal;
    for (auto part : parts) {
        if (part == "..") {
            if (!normal.empty()) normal.pop_back();
        } else if (part != ".") {
            normal.push_back(part);
        }
    }
    std::vector<std::string> out;
    out.push_back(TRY(walk(parts)));
    if (normal.size() == parts.size()) return out;  // neither "." nor "..": the same walk
    std::string lexical = TRY(walk(normal));
    if (lexical != out.front()) out.push_back(std::move(lexical));
    return out;
}

Result<bool> AgentPaths::exists(const std::string& path) {
    TRY(spend_lookup());
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

Result<bool> AgentPaths::is_folder(const std::string& path) {
    TRY(spend_lookup());
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<void> AgentPaths::spend_lookup() {
    if (m_lookups_left == 0)
        return Error(fmt::format("more than k_max_path_lookups ({}) file lookups in one decision", k_max_path_lookups));
    --m_lookups_left;
    return {};
}

Result<void> AgentPaths::spend_bytes(size_t bytes) {
    if (bytes > m_bytes_left)
        return Error(fmt::format("more than k_max_path_bytes ({}) bytes of paths in one decision", k_max_path_bytes));
    m_bytes_left -= bytes;
    return {};
}

bool AgentPaths::within_root(std::string_view landing) const {
    const std::string& root = m_root.native();
    return root == "/" || landing == root || (landing.starts_with(root) && landing[root.size()] == '/');
}

Result<std::string> AgentPaths::walk(const std::vector<std::string_view>& parts) {
    // Views, not a path: a text read as one path may hold thousands of names, and appending them
    // to a path one at a time would copy it each time.
    std::vector<std::string_view> at;
    std::deque<std::string> link_targets;  // owns what the views of followed links point into
    size_t from = 0;
    // The notes folder is canonical: its own components are plain folders, no lookup needed.
    if (parts.size() >= m_root_parts.size() && std::equal(m_root_parts.begin(), m_root_parts.end(), parts.begin())) {
        at.assign(m_root_parts.begin(), m_root_parts.end());
        from = m_root_parts.size();
    }
    // Invariant: the next component is at the back.
    std::vector<std::string_view> pending(parts.rbegin(), parts.rend() - std::ptrdiff_t(from));
    size_t missing_depth = 0;  // components below one that does not exist: read lexically
    int hops = 0;
    while (!pending.empty()) {
        std::string_view part = pending.back();
        pending.pop_back();
        if (part == ".") continue;
        if (part == "..") {
            if (!at.empty()) at.pop_back();
            if (missing_depth > 0) --missing_depth;
            continue;
        }
        at.push_back(part);
        if (missing_depth > 0) {
            ++missing_depth;
            continue;
        }
        TRY(spend_lookup());
        const std::string next = joined(at);
        // The system's own lookup: a std::filesystem::path would split the text into names again.
        struct stat st{};
        if (::lstat(next.c_str(), &st) != 0) {
            missing_depth = 1;
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            std::error_code ec;
            if (++hops > k_max_link_hops)
                return Error(fmt::format("more than k_max_link_hops ({}) links in {}", k_max_link_hops, next));
            fs::path target = fs::read_symlink(next, ec);
            if (ec) return Error(fmt::format("cannot read the link {}: {}", next, ec.message()));
            at.pop_back();
            if (target.is_absolute()) at.clear();
            const std::string& owned = link_targets.emplace_back(target.native());
            auto target_parts = components(owned);
            pending.insert(pending.end(), target_parts.rbegin(), target_parts.rend());
        }
    }
    return joined(at);
}

}  // namespace halvo::sidecar
