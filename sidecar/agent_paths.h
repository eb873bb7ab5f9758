// How an ACP agent's tools may take a text for a path, and where each such path lands on disk.
// The permission policy allows a tool call only when every way of reading its texts lands inside
// the notes folder, so no tool reads a place the check took for another.
//
// Thread safety: one AgentPaths per decision, used by one thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace halvo::sidecar {

// The file lookups (one per path component) one decision may spend: a real tool call names a
// handful of short paths, and the agent waits for the answer, so a request that needs more is
// refused rather than looked through for long.
inline constexpr size_t k_max_path_lookups = size_t(1) << 17;

// Links followed while resolving one path: the kernel's own limit (MAXSYMLINKS), so every path a
// tool can open is followed to its end, and a loop ends.
inline constexpr int k_max_link_hops = 40;

// The bytes of path forms one decision may build and walk: a real tool call's paths add up to a
// few KiB however many ways each is read, and every byte is copied and split again per form and
// per folder it is read from, so a request that needs more is refused rather than looked through
// for long (this much takes well under a tenth of a second).
inline constexpr size_t k_max_path_bytes = size_t(8) << 20;

// Rounds of percent-decoding tried on one text: a tool decodes once, a layered encoding twice or
// three times; a text still changing after that is not looked through.
inline constexpr int k_max_percent_decodes = 3;

// One way of reading a text as a path.
struct PathReading {
    std::string written;  // the text as this reading takes it (decoded, "file:" removed, ...)
    std::string path;     // absolute, not normalised: "~" expanded, relative ones under the notes folder
    bool relative = false;  // written relative to the notes folder (a bare name included)
};

class AgentPaths {
public:
    // `notes_dir` must resolve (canonical) to an existing folder; see open().
    static Result<AgentPaths> open(const std::filesystem::path& notes_dir);

    // The canonical notes folder.
    const std::filesystem::path& root() const { return m_root; }

    // How a text starting with "~" is read: as the home folder (a shell's or a tool's path), or
    // as a name like any other (a patch's file, which no applier expands).
    enum class Tilde { home, literal };

    // Calls `visit` with every path a tool may take `text` for, each once: the text itself,
    // trimmed of surrounding blanks, percent-decoded (again and again), without backslash escapes,
    // the path of a "file:" URI (any case, any host); each read as absolute, "~" as the home
    // folder (unless `tilde` is literal), or relative to the notes folder. A text holding "://"
    // is also read as a relative path. Each form is built only once the ones before it were
    // looked at, and the first error (the visitor's or one of these) ends the walk: "holds a NUL
    // byte: {text}", "names another user's home folder: {text}", "names the home folder, which is
    // not set: {text}", "still percent-encoded after k_max_percent_decodes (3) decodings:
    // {text}", and the limit's ("more than k_max_path_bytes ... bytes of paths in one decision").
    using ReadingVisitor = std::function<Result<void>(const PathReading&)>;
    Result<void> each_reading(std::string_view text, const ReadingVisitor& visit, Tilde tilde = Tilde::home);

    // Where the absolute `path` lands, written out plainly ("/a/b"): links followed for the part
    // that exists, the rest normalised lexically. Answers both ".." as the system reads it (after
    // links) and as path libraries do (before them). Texts, not paths, since a text read as one
    // path may hold thousands of names. Errors: "more than k_max_link_hops (40) links in {path}",
    // "more than k_max_path_lookups (131072) file lookups in one decision", "cannot read the link
    // {link}: {why}", the k_max_path_bytes limit's.
    Result<std::vector<std::string>> landings(std::string_view path);

    // Whether something (a link included) is at `path`, and whether a folder is there once links
    // are followed: each one lookup of the decision's k_max_path_lookups.
    Result<bool> exists(const std::string& path);
    Result<bool> is_folder(const std::string& path);

    // Whether a landing lies in the notes folder.
    bool within_root(std::string_view landing) const;

private:
    explicit AgentPaths(std::filesystem::path root) : m_root(std::move(root)) {}
    Result<std::string> walk(const std::vector<std::string_view>& parts);
    Result<void> spend_lookup();
    Result<void> spend_bytes(size_t bytes);

    std::filesystem::path m_root;
    std::vector<std::string> m_root_parts;
    size_t m_lookups_left = k_max_path_lookups;
    size_t m_bytes_left = k_max_path_bytes;
};

}  // namespace halvo::sidecar
