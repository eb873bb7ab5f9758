// A note body as lines, each with its own line ending, so that rewriting one line never changes
// how any line ends.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halvo {

// A line ending is "\n", "\r\n" or a lone "\r" (old Mac files): each ends a line, as in
// CommonMark. A line's ending views a string literal, so it outlives any text.
struct NoteLine {
    std::string_view text;    // without its line ending
    std::string_view ending;  // "\n", "\r\n", "\r", or "" for the last line
};

struct OutputLine {
    std::string text;
    std::string_view ending;  // as NoteLine's
};

// Whether a lone "\r" ends a line of front matter. A file that has any "\n" was written with "\n"
// or "\r\n": a lone "\r" there is part of its line, as the YAML reader reads it, so a value
// holding one is never cut in two. Only in a file with no "\n" at all (old Mac) does it end lines.
enum class LoneCr { EndsLine, InLine };
LoneCr lone_cr_in_front_matter_of(std::string_view file_text);

// Splits after every line ending; a final ending yields a last, empty line. With LoneCr::InLine
// only "\n" and "\r\n" end a line.
std::vector<NoteLine> split_note_lines(std::string_view body, LoneCr lone_cr = LoneCr::EndsLine);
// Joins lines, each followed by its own ending.
std::string join_note_lines(const std::vector<OutputLine>& lines);

// True when the text has a "\n" and every "\n" follows a "\r".
bool uses_crlf_throughout(std::string_view text);
// The ending a rewrite that cannot keep each line's own uses, so a file written on another system
// stays as it was written: with any "\n", that of the first "\n" ("\r\n" or "\n"); else "\r" when
// the text has a "\r"; else "\n". A lone "\r" in a file that has "\n" never decides: it is a stray,
// and writing the whole file in "\r" would change every other line.
std::string_view line_ending_of(std::string_view text);
std::string crlf_to_lf(std::string_view text);
// Every line ending ("\r\n" or a lone "\r") becomes "\n".
std::string line_endings_to_lf(std::string_view text);
std::string lf_to_crlf(std::string_view text);
// Every "\n" of the text becomes `ending` (text written by us, which has no "\r").
std::string lf_to_line_ending(std::string_view text, std::string_view ending);
// `text` (its line breaks "\n" or "\r\n") with the line ending of `file_text` (line_ending_of):
// what a writer adds to an existing note, so a file written on another system stays as it was.
std::string in_line_ending_of(std::string_view file_text, std::string_view text);

}  // namespace halvo
