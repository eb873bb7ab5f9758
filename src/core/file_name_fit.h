// Fitting file names made from outside names (a picked file's, a sender's, a note's) into what a
// Linux file system accepts, so a long name is shortened instead of failing the write.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace halvo {

// Linux file systems refuse longer names (NAME_MAX).
inline constexpr size_t k_max_file_name_bytes = 255;

// A longer tail after the last '.' is no extension but part of the name ("minutes v2.3 of the
// budget meeting"), so shortening cuts it like the rest of the stem.
inline constexpr size_t k_max_kept_extension_bytes = 16;

// "{stem}{suffix}" with the stem cut at a UTF-8 character boundary so that the whole fits
// k_max_file_name_bytes; the suffix is kept whole. A suffix of k_max_file_name_bytes or more
// leaves the stem whole (such a name cannot fit anyway).
std::string fit_file_name(std::string_view stem, std::string_view suffix);

// `name` with `insert` put before its extension, shortened to fit k_max_file_name_bytes:
// "{stem}{insert}{extension}", the stem cut as by fit_file_name. The extension is the last '.'
// and what follows it when that '.' is not the first byte and the extension has at most
// k_max_kept_extension_bytes; otherwise the whole name is the stem. A name that fits is unchanged
// ("report.pdf", "-2" gives "report-2.pdf").
std::string shorten_file_name(std::string_view name, std::string_view insert = {});

}  // namespace halvo
