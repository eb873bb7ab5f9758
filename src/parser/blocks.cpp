/*
 * Supplies the patterns of the note format and the helpers that make titles, find, assign and
 * strip ids, and put front matter before a body. A path becomes a title by passing from
 * title_from_path through title_from_file_stem to upper_first, word by word. Block text loses its
 * id comments in block_content unless the block is code. Nothing is kept between calls but the
 * compiled patterns; which ids are taken is known to the caller's claims object.
 */
#include "parser/blocks.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "core/utf8.h"
#include "core/uuid.h"
#include "parser/white_space.h"
#include "yaml/yaml_value.h"
#include "yaml/yaml_writer.h"

namespace halvo {

const Regex& ID_COMMENT_RE() {
    static const Regex re = Regex::must(R"(\s*<!--\s*id:[a-zA-Z0-9_]+\s*-->)");
    return re;
}

const Regex& PAGE_ID_COMMENT_RE() {
    static const Regex re = Regex::must(R"(<!--\s*id:(pg_[a-zA-Z0-9_]+)\s*-->)");
    return re;
}

const Regex& BLOCK_ID_COMMENT_RE() {
    static const Regex re = Regex::must(R"(<!--\s*id:(blk_[a-zA-Z0-9_]+)\s*-->)");
    return re;
}

// White space must follow one to six "#", so "#tag" and "####### x" do not match.
const Regex& HEADING_RE() {
    static const Regex re = Regex::must(R"(^(#{1,6})\s+(.+))");
    return re;
}

// The length of group 1 sets the level in block_at: 4 blanks give 4 / 2 + 1 = 3.
const Regex& LIST_ITEM_RE() {
    static const Regex re = Regex::must(R"(^(\s*)(?:[-*+]|\d+\.)\s+(.+))");
    return re;
}

const Regex& RULE_RE() {
    static const Regex re = Regex::must(R"(^(\*{3,}|-{3,}|_{3,})\s*$)");
    return re;
}

std::string compose_note_text(const nlohmann::json& map, std::string_view body) {
    if (!map.is_object() || map.empty()) return std::string(body);
    std::string out = "---\n";
    out += yaml::write(yaml::from_json(map));
    // The YAML text has to end with a line break, or this marker would join its last line.
    out += "---\n\n";
    out += body;
    return out;
}

namespace {

std::string upper_first(std::string_view word) {
    std::string first_char;
    size_t first_len = 0;
    bool done = false;
    for_each_scalar(word, [&](char32_t c, std::string_view bytes) {
        if (done) return;
        done = true;
        // The bytes passed in may lie outside word; one byte of word then counts as consumed.
        first_len = bytes.data() >= word.data() && bytes.data() < word.data() + word.size() ? bytes.size() : 1;
        icu::UnicodeString upper{static_cast<UChar32>(c)};
        // The root locale keeps the result independent of the system's language. The upper case
        // can be longer: "ß" becomes "SS".
        upper.toUpper(icu::Locale::getRoot());
        upper.toUTF8String(first_char);
    });
    return first_char + std::string(word.substr(first_len));
}

}  // namespace

std::string title_from_file_stem(std::string_view stem) {
    std::string spaced(stem);
    for (char& c : spaced)
        if (c == '-' || c == '_') c = ' ';
    std::string title;
    std::string word;
    auto flush = [&] {
        if (word.empty()) return;
        if (!title.empty()) title += ' ';
        title += upper_first(word);
        word.clear();
    };
    for_each_scalar(spaced, [&](char32_t c, std::string_view bytes) {
        if (u_isUWhiteSpace(UChar32(c))) {
            flush();
        } else {
            word += bytes;
        }
    });
    // The last word has no white space after it to trigger the flush in the loop.
    flush();
    return title;
}

std::string title_from_path(std::string_view path) {
    size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::string text;
    if (name.empty() || name == "." || name == ".." || lossy_utf8(name) != name) {
        text = lossy_utf8(path);
    } else {
        text = std::string(name);
    }
    size_t dot = text.rfind('.');
    std::string_view stem = text;
    // A dot at index 0 cuts nothing: ".env" stays whole, while "a.b.md" gives "a.b".
    if (dot != std::string::npos && dot > 0) stem = stem.substr(0, dot);
    return title_from_file_stem(stem);
}

std::optional<std::string> extract_id_comment(std::string_view text) {
    if (text.find("<!--") == std::string_view::npos) return std::nullopt;
    if (auto m = PAGE_ID_COMMENT_RE().find(text)) return std::string(m->group(1));
    if (auto m = BLOCK_ID_COMMENT_RE().find(text)) return std::string(m->group(1));
    return std::nullopt;
}

std::string assign_block_id(const std::optional<std::string>& existing, BlockIdClaims& claims) {
    // A claim can record the id, as SetBlockIdClaims does, so ask just once: a second call would
    // be refused.
    if (existing && claims.claim(*existing)) return *existing;
    while (true) {
        std::string id = "blk_" + uuid_v4_hex16();
        if (claims.claim(id)) return id;
    }
}

std::string remove_all_id_comments(std::string_view text) {
    std::string out = ID_COMMENT_RE().replace_all(text, "");
    // Removing one comment can join the text around it into another ("<!-- id:a <!-- id:b --> -->").
    while (out.find("<!--") != std::string::npos) {
        std::string again = ID_COMMENT_RE().replace_all(out, "");
        // Equal size means nothing matched. Any other pass shortens the text, so the loop ends.
        if (again.size() == out.size()) break;
        out = std::move(again);
    }
    return out;
}

std::string block_content(std::string_view block_text, std::string_view block_type) {
    if (block_type == "code" || block_text.find("<!--") == std::string_view::npos)
        return std::string(trim_white_space(block_text));
    // Trimming comes last because removing a comment can leave white space at the ends.
    return std::string(trim_white_space(remove_all_id_comments(block_text)));
}

}  // namespace halvo
