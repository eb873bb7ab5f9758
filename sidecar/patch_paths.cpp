#include "patch_paths.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "core/ascii.h"

namespace halvo::sidecar {

namespace {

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

// Calls the visitor with every name a patch applier may read in a file line, each once, each also
// as `patch -pN` reads it (without its first N names).
class PatchNames {
public:
    explicit PatchNames(const PatchPathVisitor& visit) : m_visit(visit) {}

    // The names after a head the grammar read (`line` is the whole line, for errors).
    Result<void> names(std::string_view line, std::string_view rest, NameForm form) {
        if (line.size() > k_max_patch_file_line_bytes)
            return Error(fmt::format("a patch's file line longer than k_max_patch_file_line_bytes ({}) bytes: {}...",
                                     k_max_patch_file_line_bytes, line.substr(0, 80)));
        const std::string_view trimmed = without_leading_blanks(rest);
        for (std::string_view text : {rest, trimmed}) {
            if (form == NameForm::git) TRY(git_names(text));
            else TRY(header_names(text, form));
            if (text.size() == trimmed.size()) break;
        }
        return {};
    }

    // A line as `patch` reads it where it has found no header yet: any line that holds a file
    // line's head after blanks, "X"s and mail quotes ("- ") names files, and a mode makes no link.
    Result<void> loose_line(std::string_view line) {
        struct Head {
            std::string_view text;
            NameForm form;
        };
        static constexpr Head k_heads[] = {
            {"--- ", NameForm::header},           {"+++ ", NameForm::header},        {"*** ", NameForm::header},
            {"Index:", NameForm::header},         {"rename from ", NameForm::whole}, {"rename to ", NameForm::whole},
            {"copy from ", NameForm::whole},      {"copy to ", NameForm::whole},     {"rename old ", NameForm::whole},
            {"rename new ", NameForm::whole},     {"*** Add File:", NameForm::whole}, {"*** Update File:", NameForm::whole},
            {"*** Delete File:", NameForm::whole}, {"*** Move to:", NameForm::whole}, {"diff --git ", NameForm::git}};
        static constexpr std::string_view k_mode_heads[] = {"new file mode ", "deleted file mode ", "old mode ", "new mode "};
        std::string_view at = line;
        while (!at.empty() && (is_blank(at[0]) || at[0] == 'X' || at.starts_with("- ")))
            at.remove_prefix(at.starts_with("- ") ? 2 : 1);
        bool named = false;
        for (const auto& head : k_heads) {
            if (!at.starts_with(head.text)) continue;
            named = true;
            TRY(names(line, at.substr(head.text.size()), head.form));
        }
        if (named) return {};
        auto mode_head = std::find_if(std::begin(k_mode_heads), std::end(k_mode_heads), [&](auto h) { return at.starts_with(h); });
        std::string_view mode = mode_head != std::end(k_mode_heads) ? at.substr(mode_head->size()) : std::string_view();
        if (mode_head == std::end(k_mode_heads) && at.starts_with("index ")) {
            // "index 1111111..2222222 100644"
            std::string_view rest = at.substr(6);
            size_t space = rest.find(' ');
            if (rest.find("..") < space && space != std::string_view::npos) mode = rest.substr(space + 1);
        }
        if (!plain_file_mode_or_none(mode)) return Error(fmt::format("a diff that makes a link or a submodule: {}", line));
        return {};
    }

private:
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

    // git reads a "diff --git" line's first name in quotes, or up to its first quote, or where the
    // line splits into two names that are the same once their first N names are dropped; patch
    // reads its first word, and its second when there are only two, a word in quotes being one.
    Result<void> git_names(std::string_view text) {
        auto first_word = [](std::string_view words) { return words.substr(0, std::find_if(words.begin(), words.end(), is_blank) - words.begin()); };
        if (size_t quote = text.find('"'); quote != std::string_view::npos && (quote == 0 || is_blank(text[quote - 1]))) {
            std::string_view from_quote = text.substr(quote);
            TRY(name(c_unquoted(from_quote)));
            if (quote > 0) TRY(name(without_trailing_blanks(text.substr(0, quote))));
            std::string_view after = without_leading_blanks(from_quote.substr(quoted_size(from_quote)));
            if (after.starts_with('"')) TRY(name(c_unquoted(after)));
            TRY(name(after));
            TRY(name(first_word(after)));
        }
        const std::string_view first = first_word(text);
        TRY(name(first));
        std::string_view second = without_leading_blanks(text.substr(first.size()));
        if (without_leading_blanks(second.substr(first_word(second).size())).empty()) TRY(name(first_word(second)));
        return agreeing_splits(text);
    }

    // Every split of `text` at a blank into a first and a second name that end in the same
    // nonempty names, each right after a "/" or at its start, in one pass: the common end of the
    // first with the second is the common end of `text` up to the blank with all of `text`
    // (found for every blank at once, as a Z-array of the reversed text), less what reaches back
    // into the second.
    Result<void> agreeing_splits(std::string_view text) {
        const size_t n = text.size();
        if (n < 3) return {};
        std::string reversed(text.rbegin(), text.rend());
        std::vector<size_t> z(n + 1, 0);  // z[i]: the common start of `reversed` and reversed[i..]
        z[0] = n;
        for (size_t i = 1, left = 0, right = 0; i < n; ++i) {
            if (i < right) z[i] = std::min(right - i, z[i - left]);
            while (i + z[i] < n && reversed[z[i]] == reversed[i + z[i]]) ++z[i];
            if (i + z[i] > right) left = i, right = i + z[i];
        }
        // The shortest name after a "/" at the end of `text`: where the first "/" from its end is.
        const size_t last_slash = n >= 2 ? text.substr(0, n - 1).rfind('/') : std::string_view::npos;
        const size_t slash_name = last_slash == std::string_view::npos ? 0 : n - 1 - last_slash;
        for (size_t at = 1; at + 1 < n; ++at) {
            if (!is_blank(text[at])) continue;
            const size_t second = n - at - 1;
            const size_t common = std::min({z[n - at], at, second});
            bool agree = slash_name > 0 && slash_name < common;
            if (!agree && common > 0)
                agree = (common == at || text[at - 1 - common] == '/') && (common == second || text[n - 1 - common] == '/');
            if (!agree) continue;
            TRY(name(text.substr(0, at)));
            TRY(name(text.substr(at + 1)));
        }
        return {};
    }

    // The name and every name it holds after a "/": `patch -pN` drops the first N.
    // Each form read costs its bytes, so a line of many names in many forms ends the walk.
    Result<void> name(std::string_view text) {
        if (text.empty() || text == "/dev/null") return {};
        for (size_t from = 0;;) {
            std::string_view rest = text.substr(from);
            if (rest.size() > m_bytes_left)
                return Error(fmt::format("a patch's names add up to more than k_max_path_bytes ({}) bytes",
                                         k_max_path_bytes));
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

// The lines of a text one at a time, without their ends ("\n", or "\r\n" read as "\n"), as views
// into it, with their numbers for errors. Lazy, so a patch of millions of lines costs no list.
class Lines {
public:
    explicit Lines(std::string_view text) : m_text(text) {}
    bool done() const { return m_at >= m_text.size(); }
    std::string_view peek() const {
        size_t end = std::min(m_text.find('\n', m_at), m_text.size());
        std::string_view line = m_text.substr(m_at, end - m_at);
        if (line.ends_with('\r')) line.remove_suffix(1);
        return line;
    }
    std::string_view next() {
        std::string_view line = peek();
        m_at = std::min(m_text.find('\n', m_at), m_text.size()) + 1;
        ++m_number;
        return line;
    }
    // The number of the line peek() shows.
    size_t number() const { return m_number + 1; }
    // Whether every line left is blank.
    bool rest_blank() const {
        return std::all_of(m_text.begin() + std::ptrdiff_t(std::min(m_at, m_text.size())), m_text.end(),
                           [](char c) { return c == '\n' || is_blank(c); });
    }

private:
    std::string_view m_text;
    size_t m_at = 0;
    size_t m_number = 0;
};

Error unreadable(const Lines& lines, std::string_view why) {
    std::string_view line = lines.done() ? std::string_view("(the end)") : lines.peek();
    if (line.empty()) line = "(a blank line)";
    return Error(fmt::format("not a patch this check can read: line {}, {}: {}{}", lines.number(), why, line.substr(0, 80),
                             line.size() > 80 ? "..." : ""));
}

std::optional<size_t> number(std::string_view& text) {
    size_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data()) return std::nullopt;
    text.remove_prefix(size_t(end - text.data()));
    return value;
}

// "-12,3" or "+4" at the start of `text`, consumed: the count after the comma (1 when none).
std::optional<size_t> hunk_side(std::string_view& text, char sign) {
    if (!text.starts_with(sign)) return std::nullopt;
    text.remove_prefix(1);
    if (!number(text)) return std::nullopt;
    if (!text.starts_with(',')) return size_t(1);
    text.remove_prefix(1);
    return number(text);
}

// The line counts of a hunk's "@@ -a,b +c,d @@" line, old then new; what follows " @@" after a
// blank is a heading.
std::optional<std::pair<size_t, size_t>> hunk_counts(std::string_view line) {
    if (!line.starts_with("@@ ")) return std::nullopt;
    line.remove_prefix(3);
    auto old_count = hunk_side(line, '-');
    if (!old_count || !line.starts_with(' ')) return std::nullopt;
    line.remove_prefix(1);
    auto new_count = hunk_side(line, '+');
    if (!new_count || !line.starts_with(" @@")) return std::nullopt;
    line.remove_prefix(3);
    if (!line.empty() && line[0] != ' ') return std::nullopt;
    return std::pair{*old_count, *new_count};
}

bool is_octal_mode(std::string_view mode) {
    return mode.size() == 6 && std::all_of(mode.begin(), mode.end(), [](char c) { return c >= '0' && c <= '7'; });
}

bool is_hex(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// The reading of a text by the grammar, calling the names' reader with each file line.
class PatchGrammar {
public:
    PatchGrammar(std::string_view text, PatchNames& names) : m_lines(text), m_names(names) {}

    // Whether the text is hunks alone or a Begin Patch, which `patch` reads as lines to skip.
    Result<bool> read() {
        if (m_lines.rest_blank()) return false;
        if (m_lines.peek().starts_with("@@ ")) {
            while (!m_lines.rest_blank()) TRY(hunk());
            return true;
        }
        if (trim_ascii_white_space(m_lines.peek()) == "*** Begin Patch") {
            TRY(begin_patch());
            return true;
        }
        while (!m_lines.rest_blank()) TRY(diff_file());
        return false;
    }

private:
    // One file of a unified diff.
    Result<void> diff_file() {
        std::string_view line = m_lines.peek();
        bool git = false;
        if (line.starts_with("diff --git ")) {
            TRY(m_names.names(line, line.substr(11), NameForm::git));
            m_lines.next();
            git = true;
            while (!m_lines.done() && TRY(extended_header())) m_lines.next();
        } else if (line.starts_with("diff -")) {
            // "diff -ruN old/x new/x": the words after the options.
            std::string_view rest = line.substr(5);
            while (rest.starts_with('-')) rest = without_leading_blanks(rest.substr(std::min(rest.find(' '), rest.size())));
            TRY(m_names.names(line, rest, NameForm::git));
            m_lines.next();
        }
        if (m_lines.done() || !m_lines.peek().starts_with("--- ")) {
            if (git) return {};
            return Error(unreadable(m_lines, "not a diff's file line"));
        }
        line = m_lines.next();
        TRY(m_names.names(line, line.substr(4), NameForm::header));
        if (m_lines.done() || !m_lines.peek().starts_with("+++ ")) return Error(unreadable(m_lines, "no \"+++ \" line after a \"--- \" one"));
        line = m_lines.next();
        TRY(m_names.names(line, line.substr(4), NameForm::header));
        while (!m_lines.done() && m_lines.peek().starts_with("@@")) TRY(hunk());
        return {};
    }

    // Whether the next line is one of git's extended headers, reading its names and its mode.
    Result<bool> extended_header() {
        static constexpr std::string_view k_name_heads[] = {"rename from ", "rename to ", "copy from ", "copy to ",
                                                            "rename old ", "rename new "};
        static constexpr std::string_view k_mode_heads[] = {"old mode ", "new mode ", "new file mode ", "deleted file mode "};
        const std::string_view line = m_lines.peek();
        for (auto head : k_name_heads)
            if (line.starts_with(head)) {
                TRY(m_names.names(line, line.substr(head.size()), NameForm::whole));
                return true;
            }
        for (auto head : k_mode_heads)
            if (line.starts_with(head)) return mode(line, line.substr(head.size()));
        for (std::string_view head : {"similarity index ", "dissimilarity index "})
            if (line.starts_with(head)) {
                std::string_view rest = line.substr(head.size());
                return number(rest) && rest == "%";
            }
        if (!line.starts_with("index ")) return false;
        std::string_view rest = line.substr(6);
        const size_t dots = rest.find("..");
        const size_t space = rest.find(' ');
        if (dots == std::string_view::npos || !is_hex(rest.substr(0, dots)) ||
            !is_hex(rest.substr(dots + 2, space == std::string_view::npos ? std::string_view::npos : space - dots - 2)))
            return false;
        return space == std::string_view::npos || mode(line, rest.substr(space + 1));
    }

    static Result<bool> mode(std::string_view line, std::string_view mode) {
        if (!is_octal_mode(mode)) return false;
        if (!plain_file_mode_or_none(mode)) return Error(fmt::format("a diff that makes a link or a submodule: {}", line));
        return true;
    }

    // A hunk whose lines match its counts; a "\ No newline" line may follow any of them.
    Result<void> hunk() {
        auto counts = hunk_counts(m_lines.peek());
        if (!counts) return Error(unreadable(m_lines, "not a hunk's \"@@ -a,b +c,d @@\" line"));
        m_lines.next();
        auto [old_left, new_left] = *counts;
        while (old_left > 0 || new_left > 0) {
            if (m_lines.done()) return Error(unreadable(m_lines, "a hunk shorter than its counts"));
            const std::string_view line = m_lines.peek();
            const char mark = line.empty() ? ' ' : line[0];  // some tools drop the blank of an empty line
            if (mark == ' ' && old_left > 0 && new_left > 0) --old_left, --new_left;
            else if (mark == '-' && old_left > 0) --old_left;
            else if (mark == '+' && new_left > 0) --new_left;
            else return Error(unreadable(m_lines, "a hunk's line its counts do not allow"));
            m_lines.next();
            if (!m_lines.done() && m_lines.peek().starts_with('\\')) m_lines.next();
        }
        return {};
    }

    Result<void> begin_patch() {
        m_lines.next();
        bool updating = false;  // in an Update File's chunks
        while (!m_lines.done()) {
            const std::string_view line = m_lines.peek();
            if (trim_ascii_white_space(line) == "*** End Patch") {
                m_lines.next();
                if (!m_lines.rest_blank()) return Error(unreadable(m_lines, "text after \"*** End Patch\""));
                return {};
            }
            if (const auto file = begin_patch_file(line)) {
                TRY(m_names.names(line, file->second, NameForm::whole));
                m_lines.next();
                updating = file->first == "*** Update File: ";
                if (file->first == "*** Add File: ")
                    while (!m_lines.done() && m_lines.peek().starts_with('+')) m_lines.next();
                else if (updating && !m_lines.done() && m_lines.peek().starts_with("*** Move to: "))
                    TRY(m_names.names(m_lines.peek(), m_lines.next().substr(13), NameForm::whole));
                continue;
            }
            const bool chunk_line = line.empty() || line[0] == ' ' || line[0] == '-' || line[0] == '+' ||
                                    line.starts_with("@@") || trim_ascii_white_space(line) == "*** End of File";
            if (!updating || !chunk_line) return Error(unreadable(m_lines, "not a line of a Begin Patch"));
            m_lines.next();
        }
        return Error(unreadable(m_lines, "no \"*** End Patch\""));
    }

    static std::optional<std::pair<std::string_view, std::string_view>> begin_patch_file(std::string_view line) {
        for (std::string_view head : {"*** Add File: ", "*** Delete File: ", "*** Update File: "})
            if (line.starts_with(head)) return std::pair{head, line.substr(head.size())};
        return std::nullopt;
    }

    Lines m_lines;
    PatchNames& m_names;
};

}  // namespace

Result<void> each_patch_path(std::string_view text, const PatchPathVisitor& visit) {
    PatchNames names(visit);
    const bool loose = TRY(PatchGrammar(text, names).read());
    if (!loose) return {};
    // patch finds no header in hunks alone or a Begin Patch, and skips lines till it finds one.
    for (Lines lines(text); !lines.done();) TRY(names.loose_line(lines.next()));
    return {};
}

}  // namespace halvo::sidecar
