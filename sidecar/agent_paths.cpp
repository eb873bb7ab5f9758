#include "agent_paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <deque>
#include <optional>
#include <system_error>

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

// Calls `visit`, when there is one.
Result<void> visit_path(const PatchPathVisitor* visit, std::string_view path) {
    return visit ? (*visit)(path) : Result<void>();
}

// Whether `text` is a "*** Begin Patch" ... "*** End Patch" patch; visits its paths. Every line
// of text in it starts with a mark (" ", "+", "-", "@@"), so none passes for a header, and follows
// the file it goes to.
Result<bool> read_begin_patch(std::string_view text, const PatchPathVisitor* visit) {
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
        } else if (const std::string_view* head = head_of(line, k_file_heads)) {
            TRY(visit_path(visit, line.substr(head->size())));
            in_file = true;
        } else if (trim_ascii_white_space(line) != "*** End of File") {
            return false;
        }
    }
    return false;
}

// A name git wrote in quotes ("a/caf\303\251.md"), unescaped; any other text as it is.
std::string unquoted(std::string_view name) {
    if (name.size() < 2 || !name.starts_with('"') || !name.ends_with('"')) return std::string(name);
    std::string out;
    for (size_t i = 1; i + 1 < name.size(); ++i) {
        if (name[i] != '\\' || i + 2 >= name.size()) {
            out += name[i];
            continue;
        }
        char c = name[++i];
        static constexpr std::string_view k_from = "abtnvfr", k_to = "\a\b\t\n\v\f\r";
        if (c >= '0' && c <= '7') {
            int code = 0;
            for (int digits = 0; digits < 3 && i + 1 < name.size() && name[i] >= '0' && name[i] <= '7'; ++digits)
                code = code * 8 + (name[i++] - '0');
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

// The file a diff header names ("--- a/x.md\t2024-01-01"), as written and, for a relative one,
// without its first name as `git apply` reads it; "/dev/null" names none.
Result<void> visit_header_path(const PatchPathVisitor* visit, std::string_view rest) {
    if (!visit) return {};
    std::string path = unquoted(rest.substr(0, std::min(rest.find('\t'), rest.size())));
    if (path == "/dev/null") return {};
    size_t slash = path.find('/');
    if (slash != std::string::npos && slash > 0) TRY((*visit)(std::string_view(path).substr(slash + 1)));
    return (*visit)(path);
}

// Whether a mode a diff gives is a plain file's. A link's target is a place the write rule never
// saw, and a submodule another repository.
bool plain_file_mode(std::string_view mode) {
    mode = trim_ascii_white_space(mode);
    return mode == "100644" || mode == "100755" || mode == "100664";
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

// Whether `text` is a unified diff; visits its paths. Hunks are read by the counts of their "@@"
// lines, so a removed line "-- x" is text, not a "--- " header.
Result<bool> read_unified_diff(std::string_view text, const PatchPathVisitor* visit) {
    static constexpr std::string_view k_named_heads[] = {"rename from ", "rename to ", "copy from ", "copy to "};
    static constexpr std::string_view k_mode_heads[] = {"new file mode ", "deleted file mode ", "old mode ", "new mode "};
    static constexpr std::string_view k_quiet_heads[] = {"similarity index ", "dissimilarity index "};
    std::string_view special;  // a line giving a mode other than a plain file's
    bool headed = false;
    size_t old_left = 0, new_left = 0;
    for (LineCursor lines(text); !lines.done();) {
        const std::string_view line = lines.next();
        if (old_left > 0 || new_left > 0) {
            const char mark = line.empty() ? ' ' : line[0];  // some tools drop the blank of an empty line
            if (mark == ' ' && old_left > 0 && new_left > 0) --old_left, --new_left;
            else if (mark == '-' && old_left > 0) --old_left;
            else if (mark == '+' && new_left > 0) --new_left;
            else if (mark != '\\') return false;
            continue;
        }
        if (line.starts_with("@@ ")) {
            std::string_view rest = line.substr(3);
            size_t space = rest.find(' ');
            size_t close = rest.find(" @@");
            if (space == std::string_view::npos || close == std::string_view::npos || close < space) return false;
            auto old_count = hunk_side(rest.substr(0, space), '-');
            auto new_count = hunk_side(rest.substr(space + 1, close - space - 1), '+');
            if (!old_count || !new_count) return false;
            old_left = *old_count;
            new_left = *new_count;
            headed = true;
        } else if (line.starts_with("--- ") && !lines.done() && lines.peek().starts_with("+++ ")) {
            TRY(visit_header_path(visit, line.substr(4)));
            TRY(visit_header_path(visit, lines.next().substr(4)));
            headed = true;
        } else if (line.starts_with("diff --git ")) {
            std::string_view rest = line.substr(11);
            for (size_t at = 0, end; at < rest.size(); at = end + 1) {
                end = std::min(rest.find(' ', at), rest.size());
                if (end > at) TRY(visit_header_path(visit, rest.substr(at, end - at)));
            }
            headed = true;
        } else if (line.starts_with("index ")) {
            size_t space = line.find(' ', 6);
            if (space != std::string_view::npos && !plain_file_mode(line.substr(space + 1)) && special.empty()) special = line;
        } else if (const std::string_view* head = head_of(line, k_mode_heads)) {
            if (!plain_file_mode(line.substr(head->size())) && special.empty()) special = line;
        } else if (const std::string_view* named = head_of(line, k_named_heads)) {
            TRY(visit_path(visit, unquoted(line.substr(named->size()))));
        } else if (!line.empty() && line[0] != '\\' && !head_of(line, k_quiet_heads)) {
            return false;
        }
    }
    if (old_left > 0 || new_left > 0 || !headed) return false;
    if (!special.empty()) return Error(fmt::format("a diff that makes a link or a submodule: {}", special));
    return true;
}

}  // namespace

Result<bool> each_patch_path(std::string_view text, const PatchPathVisitor& visit) {
    // Read once to know it is a patch, then again for its paths: a text that turns out not to be one
    // names no path.
    if (TRY(read_begin_patch(text, nullptr))) {
        TRY(read_begin_patch(text, &visit));
        return true;
    }
    if (!TRY(read_unified_diff(text, nullptr))) return false;
    TRY(read_unified_diff(text, &visit));
    return true;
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
