// A note body as lines, each with its own line ending, so that rewriting one line never changes
// how any line ends.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halvo {

struct NoteLine {
    std::string_view text;  // without the line break, and without the "\r" of a CRLF ending
    bool crlf = false;      // the line ended in "\r\n"; the last line (no "\n" after it) never does
};

struct OutputLine {
    std::string text;
    bool crlf = false;
};

// Splits at every "\n"; a final "\n" yields a last, empty line.
std::vector<NoteLine> split_note_lines(std::string_view body);
// Joins lines, each but the last followed by its own line ending.
std::string join_note_lines(const std::vector<OutputLine>& lines);

// True when the text has line breaks and every one of them is "\r\n".
bool uses_crlf_throughout(std::string_view text);
// The text's first line break: "\r\n", a lone "\r" (old Mac files), or "\n" (also when there is
// none): the ending a rewrite that cannot keep each line's own uses, so a file written on another
// system stays as it was written.
std::string_view line_ending_of(std::string_view text);
std::string crlf_to_lf(std::string_view text);
std::string lf_to_crlf(std::string_view text);
// Every "\n" of the text becomes `ending` (text written by us, which has no "\r").
std::string lf_to_line_ending(std::string_view text, std::string_view ending);
// `text` (its line breaks "\n" or "\r\n") with the line ending of `file_text` (line_ending_of):
// what a writer adds to an existing note, so a file written on another system stays as it was.
std::string in_line_ending_of(std::string_view file_text, std::string_view text);

}  // namespace halvo
