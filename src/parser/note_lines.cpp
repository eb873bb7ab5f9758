/*
 * Cuts text into lines that remember how they ended, joins such lines again, and converts whole
 * texts between line endings. Split lines only view the body, which must outlive them, while the
 * lines to be joined own their text. The converters return new strings, and in_line_ending_of
 * chains two of them with the ending line_ending_of picks.
 */
#include "parser/note_lines.h"

#include <algorithm>

namespace halvo {

LoneCr lone_cr_in_front_matter_of(std::string_view file_text) {
    return file_text.find('\n') == std::string_view::npos ? LoneCr::EndsLine : LoneCr::InLine;
}

std::vector<NoteLine> split_note_lines(std::string_view body, LoneCr lone_cr) {
    std::vector<NoteLine> lines;
    size_t start = 0;
    if (lone_cr == LoneCr::InLine) {
        for (size_t lf = body.find('\n'); lf != std::string_view::npos; lf = body.find('\n', start)) {
            // `lf > start` keeps the look back inside this line, and inside the body when that
            // begins with "\n". In "a\r\nb" lf is 2 and end is 1, so the text is "a" and start
            // moves to 3.
            const size_t end = lf > start && body[lf - 1] == '\r' ? lf - 1 : lf;
            lines.push_back({body.substr(start, end - start), end < lf ? "\r\n" : "\n"});
            start = lf + 1;
        }
        lines.push_back({body.substr(start), {}});
        return lines;
    }
    // Two searches for one byte each outrun a search for either: most notes hold no "\r" at all,
    // and that search then runs once. Each found byte is kept until a line passes it: searching
    // again per line would cross the rest of a note that has only "\r" once for every line.
    size_t cr = body.find('\r');
    size_t lf = body.find('\n');
    while (true) {
        // npos is the largest size_t, so a byte that was not found is never below start and is not
        // searched for again, and min picks the other one.
        if (cr < start) cr = body.find('\r', start);
        if (lf < start) lf = body.find('\n', start);
        const size_t at = std::min(lf, cr);
        if (at == std::string_view::npos) {
            lines.push_back({body.substr(start), {}});
            return lines;
        }
        // substr stops at the body's end, so a final "\r" counts as a lone one. In "a\r\nb" at is
        // 1 and start becomes 3, which passes lf at 2 and makes the next round search for it
        // again.
        std::string_view ending = body.substr(at, 2) == "\r\n" ? "\r\n" : body[at] == '\n' ? "\n" : "\r";
        lines.push_back({body.substr(start, at - start), ending});
        start = at + ending.size();
    }
}

std::string join_note_lines(const std::vector<OutputLine>& lines) {
    size_t size = 0;
    for (const auto& line : lines) size += line.text.size() + line.ending.size();
    std::string out;
    out.reserve(size);
    for (const auto& line : lines) {
        out += line.text;
        out += line.ending;
    }
    return out;
}

bool uses_crlf_throughout(std::string_view text) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return false;
    for (; nl != std::string_view::npos; nl = text.find('\n', nl + 1))
        if (nl == 0 || text[nl - 1] != '\r') return false;
    return true;
}

std::string_view line_ending_of(std::string_view text) {
    const size_t lf = text.find('\n');
    if (lf != std::string_view::npos) return lf > 0 && text[lf - 1] == '\r' ? "\r\n" : "\n";
    return text.find('\r') == std::string_view::npos ? "\n" : "\r";
}

std::string crlf_to_lf(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

std::string line_endings_to_lf(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            out += text[i];
        } else if (i + 1 == text.size() || text[i + 1] != '\n') {
            // Before a "\n" the "\r" is dropped and the "\n" copied next, so "a\r\nb\rc" gives
            // "a\nb\nc".
            out += '\n';
        }
    }
    return out;
}

std::string lf_to_crlf(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        // A "\r" already standing there is not looked for: "a\r\n" would become "a\r\r\n".
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

std::string lf_to_line_ending(std::string_view text, std::string_view ending) {
    if (ending == "\n") return std::string(text);
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n') {
            out += ending;
        } else {
            out += c;
        }
    }
    return out;
}

std::string in_line_ending_of(std::string_view file_text, std::string_view text) {
    // Going to "\n" first keeps a "\r\n" in `text` from gaining a second "\r": for a "\r\n" file,
    // "a\nb\r\n" gives "a\r\nb\r\n".
    return lf_to_line_ending(crlf_to_lf(text), line_ending_of(file_text));
}

}  // namespace halvo
