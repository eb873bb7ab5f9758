// Compression of assistant replies: filler openings, hedging phrases and transition words are
// removed or replaced by shorter words, line by line, leaving front matter, fenced code,
// headings, lines with inline code and table separator rows as they are.
//
// Pure text functions without state or failure; any thread. The patterns are compiled once per
// process, on first use, and shared.
#pragma once

#include <string>
#include <string_view>

namespace halvo {

// The reply rewritten line by line. Line ends become "\n" and a final line end is dropped; a reply
// that is only white space comes back unchanged.
std::string compress_assistant_reply(std::string_view reply);

// One line (without its line end) rewritten; a line holding a backtick comes back unchanged.
std::string compress_reply_line(std::string_view line);

}  // namespace halvo
