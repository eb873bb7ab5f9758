// The readable text and the title of an HTML page, parsed by HTML5 rules.
//
// Plain functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvo {

struct HtmlText {
    std::optional<std::string> title;  // trimmed text of the first <title>; none when there is none
    std::string text;
};

// The title, and the text of the first content element ("article", "main", "[role='main']",
// ".content", "#content", "body", in that order) whose non-empty, trimmed text nodes outside
// script, style, nav, footer, header, aside and noscript ancestors (also above the element) join
// with single blanks into more than 50 words; when none does, every text node of the document's
// root element joined with single blanks, nothing trimmed or left out.
HtmlText extract_html_text(std::string_view html);

}  // namespace halvo
