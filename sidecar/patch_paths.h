// The files a patch text may make an applier write. A text is read only when it parses whole by
// one strict grammar, so that what the check reads is what `git apply`, GNU `patch` and a Begin
// Patch applier read: lenient appliers skip what they do not know, and a check guessing at their
// leniency line by line misses a reading.
//
// Thread safety: a plain function; the visitor runs on the caller's thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "agent_paths.h"
#include "core/result.h"

namespace halvo::sidecar {

// The longest line of a patch that names files ("--- ", "diff --git ", ...) that is read: two
// paths of PATH_MAX (4096) bytes.
inline constexpr size_t k_max_patch_file_line_bytes = 8192;

// Calls `visit` with every file an applier may create, change, rename, copy or delete from
// `text`, each once. The text must be, whole, exactly one of (CRLF line ends read as LF, blank
// lines allowed at the very end):
//   - a unified diff as `git diff` and `diff -u` write it: per file an optional "diff --git" or
//     "diff -..." line, git's extended headers after a "diff --git" one (modes of plain files
//     only, "new file"/"deleted file", "index", "similarity"/"dissimilarity", "rename from/to",
//     "copy from/to"), a "--- "/"+++ " pair, then hunks whose "@@ -a,b +c,d @@" counts (a missing
//     count is 1) match their " ", "-", "+" and empty lines exactly, a "\ ..." line after any;
//   - hunks alone, as an edit of a file named elsewhere carries them;
//   - a "*** Begin Patch" ... "*** End Patch" patch ("Add File", "Delete File", "Update File",
//     "Move to", "@@" lines, " "/"-"/"+" lines, "*** End of File").
// Names come from that parse, as git reads them (in C quotes, a "diff --git" line split where its
// names agree) and as patch does (a first word, up to a tab or a date), each also without its
// first N names (`-pN`); "/dev/null" names no file. Within a diff's hunks, lines are note text.
// Hunks alone and a Begin Patch are read besides as `patch` reads a text it finds no header in:
// every line that holds a file head after blanks, "X"s and mail quotes ("- ") names files.
// Errors: "not a patch this check can read: line {n}, {why}: {line}", "a diff that makes a link or
// a submodule: {line}" (a mode other than a plain file's), "a patch's file line longer than
// k_max_patch_file_line_bytes ...", "a patch's names add up to more than k_max_path_bytes
// ...", or the visitor's (the first error ends the walk). Linear in the text but for the names it
// visits, which k_max_path_bytes bounds (every form of every name together). A visited path lives
// for the call only.
using PatchPathVisitor = std::function<Result<void>(std::string_view path)>;
Result<void> each_patch_path(std::string_view text, const PatchPathVisitor& visit);

}  // namespace halvo::sidecar
