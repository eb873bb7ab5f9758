#include "parser/note_lines.h"

namespace halvo {

std::vector<NoteLine> split_note_lines(std::string_view body) {
    std::vector<NoteLine> lines;
    size_t start = 0;
    while (true) {
        size_t nl = body.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back({body.substr(start), false});
            return lines;
        }
        std::string_view text = body.substr(start, nl - start);
        bool crlf = !text.empty() && text.back() == '\r';
        if (crlf) text.remove_suffix(1);
        lines.push_back({text, crlf});
        start = nl + 1;
    }
}

std::string join_note_lines(const std::vector<OutputLine>& lines) {
    size_t size = 0;
    for (const auto& line : lines) size += line.text.size() + 2;
    std::string out;
    out.reserve(size);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += lines[i - 1].crlf ? "\r\n" : "\n";
        out += lines[i].text;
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
    const size_t at = text.find_first_of("\r\n");
    if (at == std::string_view::npos || text[at] == '\n') return "\n";
    return text.substr(at + 1, 1) == "\n" ? "\r\n" : "\r";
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

std::string lf_to_crlf(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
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
    return lf_to_line_ending(crlf_to_lf(text), line_ending_of(file_text));
}

}  // namespace halvo
