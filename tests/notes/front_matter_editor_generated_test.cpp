// The in-place front-matter editor on front matter built from random shapes: block and flow
// mappings (their entries on one line or several, commas after or before them), block and flow
// lists on one line or several (commas after or before their items, a trailing comma, the closing
// bracket after the last item, on its own line or at the margin), comments after entries and
// between them (inside a flow list of lines too), blank lines, quoted spellings, items such as
// "C#", "on" or "2024-01-01", LF and CRLF; each edited with random tag, title and type changes.
// After every edit the block must read as exactly the map intended, both to our reader and to
// yaml-cpp, where every value set is a string under YAML 1.2 and 1.1 alike (quoted, or plain text
// neither types otherwise) and every key not set holds the same node; the body after the block
// is byte for byte the same, and every line, entry, item and comment the edit did not touch must
// still be there, byte for byte and in order. Or the edit is refused with the note unchanged, and
// only where its comments would be lost. Seeded: the same cases on every run;
// HALVO_FRONT_MATTER_SEED and HALVO_FRONT_MATTER_CASES run others.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "notes/front_matter_editor.h"
#include "parser/frontmatter.h"

namespace halvo {
namespace {

using nlohmann::json;

class Random {
public:
    explicit Random(uint64_t seed) : m_state(seed) {}
    uint64_t next() {  // splitmix64
        uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    size_t below(size_t n) { return size_t(next() % n); }
    bool chance(int percent) { return below(100) < size_t(percent); }
    template <typename T>
    const T& pick(const std::vector<T>& from) { return from[below(from.size())]; }

private:
    uint64_t m_state;
};

// A string and whether it may be written plain in a block value and in a flow collection.
struct Text {
    std::string value;
    bool plain_in_block = true;
    bool plain_in_flow = true;
};

// Held tags and new ones never share a value, so an item that stays is one the list held. Some
// read as strings under YAML 1.2 (and so in the app) but not under 1.1: written plain by the user,
// they keep their bytes; written anew, they must be quoted.
const std::vector<Text> k_tags = {{"a"}, {"b-c"}, {"x y"}, {"#t", false, false}, {"it's"}, {"1", false, false},
                                  {"no", false, false}, {"k: v", false, false}, {"é"}, {"a,b", true, false},
                                  {"[x]", false, false}, {"say \"hi\""}, {"C#"}, {"on"}, {"Yes"}, {"2024-01-01"},
                                  {"1_000"}, {"12:30"}};
const std::vector<Text> k_new_tags = {{"new"}, {"n ew"}, {"#n"}, {"n: 1"}, {"n,2"}, {"yes"}, {"N é"}, {"- n"},
                                      {"F#"}, {"off"}, {"No"}, {"y"}, {"~"}, {"2025-02-03"}, {"0b11"}, {"1.5"},
                                      {"2:30"}, {"x]"}};
const std::vector<Text> k_titles = {{"Old"}, {"Old: plan", false, false}, {"it's old"}, {"Old # x", false, false}};
const std::vector<Text> k_new_titles = {{"New"}, {"New: plan"}, {"#1"}, {"123"}, {"A [b], c"}, {"yes"}, {"off"},
                                        {"2024-01-01"}, {"1_000"}};
const std::vector<Text> k_types = {{"idea"}, {"book: fiction", false, false}, {"no", false, false}};
const std::vector<Text> k_new_types = {{"list"}, {"a: b"}, {"null"}, {"x # y"}, {"On"}, {"0o17"}};
// Entries never edited: as a block entry (one or more lines) and as a flow entry.
struct Other {
    std::vector<std::string> block;
    std::string flow;
};
const std::vector<Other> k_others = {{{"source: web"}, "source: web"},
                                     {{"zip: 01234"}, "zip: 01234"},
                                     {{"rating: 1.10"}, "rating: 1.10"},
                                     {{"when: 2024-01-05"}, "when: 2024-01-05"},
                                     {{"q: 'x: y'"}, "q: 'x: y'"},
                                     {{"aliases:", "  - p", "  - q"}, "aliases: [p, q]"},
                                     {{"nested:", "  a: 1", "  b: [x]"}, "nested: {a: 1, b: [x]}"}};

std::string spelled(Random& random, const Text& text, bool flow) {
    const bool plain = flow ? text.plain_in_flow : text.plain_in_block;
    switch (random.below(plain ? 3 : 2)) {
    case 0: {
        std::string out = "\"";
        for (char c : text.value) out += c == '"' ? std::string("\\\"") : std::string(1, c);
        return out + "\"";
    }
    case 1: {
        std::string out = "'";
        for (char c : text.value) out += c == '\'' ? std::string("''") : std::string(1, c);
        return out + "'";
    }
    default: return text.value;
    }
}

// What must survive the edit, in order: whole lines (with their endings), or text anywhere after
// the piece before it.
struct Piece {
    std::string text;
    bool whole_line = false;
};

class Case {
public:
    explicit Case(uint64_t seed) : m_random(seed) {}

    void build() {
        eol = m_random.chance(25) ? "\r\n" : "\n";
        m_flow = m_random.chance(40);
        m_one_line = m_flow && m_random.chance(40);
        plan_entries();
        plan_edits();
        note = "---" + eol;
        if (m_random.chance(30)) {
            line("# about this note", true);
            holds_comment = true;
        }
        if (m_flow) build_flow();
        else build_block();
        note += "---" + eol + eol + "body" + eol;
    }

    std::string eol;
    std::string note;
    std::vector<Piece> pieces;
    std::vector<FrontMatterEdit> edits;
    json values = json::object();  // what the generated keys hold before the edits
    bool holds_comment = false;
    // Per set value: for a list, whether each item is written anew (not kept in its own bytes);
    // for a scalar, one entry, whether it changed.
    std::map<std::string, std::vector<bool>> written_anew;

private:
    bool m_flow = false, m_one_line = false;
    enum class Kind { Title, Type, Tags, Other };
    struct Entry {
        Kind kind;
        std::string key;
        size_t other = 0;
        bool removed = false;  // by an edit
        bool edited = false;   // set to another value, or removed
    };

    void plan_entries() {
        std::vector<Entry> entries;
        if (m_random.chance(80)) entries.push_back({Kind::Title, "title"});
        if (m_random.chance(60)) entries.push_back({Kind::Type, "type"});
        if (m_random.chance(80)) entries.push_back({Kind::Tags, "tags"});
        for (size_t n = m_random.below(3); n-- > 0;) entries.push_back({Kind::Other, "", m_random.below(k_others.size())});
        // Distinct others, in a random order with the rest.
        std::vector<Entry> shuffled;
        std::vector<bool> seen(k_others.size(), false);
        while (!entries.empty()) {
            const size_t i = m_random.below(entries.size());
            if (entries[i].kind != Kind::Other || !seen[entries[i].other]) {
                if (entries[i].kind == Kind::Other) seen[entries[i].other] = true;
                shuffled.push_back(entries[i]);
            }
            entries.erase(entries.begin() + std::ptrdiff_t(i));
        }
        m_entries = std::move(shuffled);
        if (m_entries.empty()) m_entries.push_back({Kind::Other, "", 0});
        for (auto& entry : m_entries) {
            if (entry.kind == Kind::Title) m_title = m_random.pick(k_titles);
            if (entry.kind == Kind::Type) m_type = m_random.pick(k_types);
            if (entry.kind == Kind::Tags) {
                m_tag_style = TagStyle(m_random.below(m_flow && !m_one_line ? 2 : 4));
                if (m_flow && m_one_line) m_tag_style = TagStyle::FlowOneLine;
                for (size_t n = 1 + m_random.below(m_tag_style == TagStyle::Scalar ? 1 : 4); n-- > 0;) {
                    const Text& tag = m_random.pick(k_tags);
                    bool repeated = false;
                    for (const auto& held : m_tags) repeated = repeated || held.value == tag.value;
                    if (!repeated) m_tags.push_back(tag);
                }
            }
        }
        if (m_title) values["title"] = m_title->value;
        if (m_type) values["type"] = m_type->value;
        if (!m_tags.empty()) {
            values["tags"] = json::array();
            for (const auto& tag : m_tags) values["tags"].push_back(tag.value);
            if (m_tag_style == TagStyle::Scalar) values["tags"] = m_tags.front().value;
        }
    }

    void plan_edits() {
        if (m_random.chance(70)) {
            const Text& title = m_random.chance(20) && m_title ? *m_title : m_random.pick(k_new_titles);
            edits.push_back({"title", json(title.value)});
        }
        if (m_random.chance(60)) {
            if (m_random.chance(40)) edits.push_back({"type", std::nullopt});
            else edits.push_back({"type", json(m_random.pick(k_new_types).value)});
        }
        if (m_random.chance(80)) {
            if (m_random.chance(20)) {
                edits.push_back({"tags", std::nullopt});
            } else {
                // Items removed and new ones put in between: the items that stay keep their order.
                std::vector<std::string> wanted;
                std::vector<bool> anew;
                const bool kept_as_written = m_tag_style != TagStyle::Scalar;
                for (size_t i = 0; i <= m_tags.size(); ++i) {
                    if (m_random.chance(30)) {
                        std::string tag = m_random.pick(k_new_tags).value;
                        if (std::find(wanted.begin(), wanted.end(), tag) != wanted.end()) tag += std::to_string(i);
                        wanted.push_back(tag);
                        anew.push_back(true);
                    }
                    if (i < m_tags.size() && m_random.chance(70)) {
                        wanted.push_back(m_tags[i].value);
                        anew.push_back(!kept_as_written);
                        m_kept_tags.push_back(i);
                    }
                }
                if (wanted.empty()) {
                    wanted.push_back("only");
                    anew.push_back(true);
                }
                edits.push_back({"tags", json(wanted)});
                written_anew["tags"] = anew;
            }
        }
        for (auto& entry : m_entries) {
            for (const auto& edit : edits) {
                if (edit.key != entry.key) continue;
                entry.removed = !edit.value;
                entry.edited = !edit.value || !values.contains(edit.key) || values[edit.key] != *edit.value;
            }
        }
        for (const auto& edit : edits)
            if (edit.value && edit.value->is_string())
                written_anew[edit.key] = {!values.contains(edit.key) || values[edit.key] != *edit.value};
    }

    std::string new_comment() {
        holds_comment = true;
        return "# c" + std::to_string(m_comments++);
    }
    std::optional<std::string> comment() {
        if (!m_random.chance(35)) return std::nullopt;
        return new_comment();
    }

    void line(const std::string& text, bool kept) {
        note += text + eol;
        if (kept) pieces.push_back({text + eol, true});
    }
    void piece(const std::string& text) { pieces.push_back({text, false}); }

    // Blank lines and comment lines between entries stay whatever is edited.
    void between(const std::string& indentation) {
        if (m_random.chance(20)) line("", true);
        if (m_random.chance(20)) line(indentation + new_comment(), true);
    }

    // A value's text with the comment after it: the whole line when the entry is not edited, its
    // comment alone when it is set, nothing when it is removed.
    void key_line(const Entry& entry, const std::string& text) {
        const auto after = comment();
        note += text + (after ? "  " + *after : "") + eol;
        if (!entry.edited) pieces.push_back({text + (after ? "  " + *after : "") + eol, true});
        else if (!entry.removed) kept_inside(entry);
        if (entry.edited && !entry.removed && after) piece(*after);
    }

    // What stays inside an entry that is set: the items of its flow list that stay, and its
    // comments and blank lines.
    void kept_inside(const Entry& entry) {
        if (entry.kind == Kind::Tags) pieces.insert(pieces.end(), m_list_pieces.begin(), m_list_pieces.end());
    }

    enum class TagStyle { FlowOneLine, FlowLines, Block, Scalar };
    // Where the commas of a flow list of lines go, and its closing bracket.
    enum class Commas { After, AfterAndTrailing, First };
    enum class Close { AfterLastItem, OwnLine, AtMargin };

    // A list of lines may hold comments after its items and lines of their own between them, and
    // blank lines: those of the items that stay must stay, as must those items (m_list_pieces).
    std::string flow_tags() {
        m_list_pieces.clear();
        const auto stays = [&](size_t i) {
            return std::find(m_kept_tags.begin(), m_kept_tags.end(), i) != m_kept_tags.end();
        };
        const auto item = [&](size_t i) {
            const std::string text = spelled(m_random, m_tags[i], true);
            if (stays(i)) m_list_pieces.push_back({text, false});
            return text;
        };
        if (m_tag_style != TagStyle::FlowLines || m_one_line) {
            std::string out = "[";
            for (size_t i = 0; i < m_tags.size(); ++i) out += (i > 0 ? ", " : "") + item(i);
            return out + "]";
        }
        const auto commas = Commas(m_random.below(3));
        const auto close = Close(m_random.below(3));
        const std::string indentation = m_flow ? "    " : m_random.chance(15) ? "" : "  ";
        const auto comment_after = [&](size_t i) {
            const auto after = comment();
            if (after && stays(i)) m_list_pieces.push_back({*after, false});
            return after ? "  " + *after : std::string();
        };
        std::string out = "[";
        if (m_random.chance(50)) out += eol + indentation;
        else if (commas == Commas::First) out += " ";
        for (size_t i = 0; i < m_tags.size(); ++i) {
            if (i > 0) {
                out += (commas == Commas::First ? "" : ",") + comment_after(i - 1) + eol;
                if (m_random.chance(20)) {
                    out += eol;
                    m_list_pieces.push_back({eol, true});
                }
                if (m_random.chance(25)) {
                    const std::string own_line = indentation + new_comment() + eol;
                    out += own_line;
                    m_list_pieces.push_back({own_line, true});
                }
                out += indentation + (commas == Commas::First ? ", " : "");
            }
            out += item(i);
        }
        if (commas == Commas::AfterAndTrailing) out += ",";
        if (close == Close::AfterLastItem) return out + "]";
        return out + comment_after(m_tags.size() - 1) + eol + (close == Close::AtMargin ? "" : indentation) + "]";
    }

    void build_block() {
        for (const auto& entry : m_entries) {
            between("");
            switch (entry.kind) {
            case Kind::Title: key_line(entry, "title: " + spelled(m_random, *m_title, false)); break;
            case Kind::Type: key_line(entry, "type: " + spelled(m_random, *m_type, false)); break;
            case Kind::Other:
                for (const auto& text : k_others[entry.other].block) line(text, true);
                break;
            case Kind::Tags:
                if (m_tag_style == TagStyle::Block) block_tags(entry);
                else if (m_tag_style == TagStyle::Scalar) key_line(entry, "tags: " + spelled(m_random, m_tags[0], false));
                else key_line(entry, "tags: " + flow_tags());
                break;
            }
        }
        between("");
    }

    void block_tags(const Entry& entry) {
        key_line(entry, "tags:");
        const std::string indentation = m_random.pick(std::vector<std::string>{"", "  ", "    "});
        for (size_t i = 0; i < m_tags.size(); ++i) {
            if (i > 0 && m_random.chance(15)) line("", !entry.removed);
            if (i > 0 && m_random.chance(20)) {
                holds_comment = true;
                line(m_random.chance(50) ? indentation + new_comment() : "# - old", !entry.removed);
            }
            const std::string item = indentation + "- " + spelled(m_random, m_tags[i], false);
            const auto after = comment();
            const bool stays = !entry.edited || std::find(m_kept_tags.begin(), m_kept_tags.end(), i) != m_kept_tags.end();
            line(item + (after ? "  " + *after : ""), stays);
        }
    }

    void build_flow() {
        if (m_one_line) {
            std::string text = "{";
            for (size_t i = 0; i < m_entries.size(); ++i) text += (i ? ", " : "") + flow_entry(m_entries[i]);
            text += "}";
            const auto after = comment();
            note += text + (after ? "  " + *after : "") + eol;
            for (const auto& entry : m_entries) {
                if (!entry.edited) piece(flow_entry_text(entry));
                else if (!entry.removed) kept_inside(entry);
            }
            if (after) piece(*after);
            return;
        }
        // The first entry added to a mapping left empty goes right after its "{".
        note += "{" + eol;
        piece("{");
        const bool commas_first = m_random.chance(30);
        for (size_t i = 0; i < m_entries.size(); ++i) {
            const Entry& entry = m_entries[i];
            if (i > 0) between("  ");
            const std::string text = flow_entry(entry);
            const auto after = comment();
            const std::string comma_before = commas_first && i > 0 ? ", " : "";
            const std::string comma_after = !commas_first && i + 1 < m_entries.size() ? "," : "";
            note += "  " + comma_before + text + comma_after + (after ? "  " + *after : "") + eol;
            if (!entry.edited) piece(text);
            else if (!entry.removed) kept_inside(entry);
            if (!entry.removed && after) piece(*after);
        }
        between("  ");
        const auto after = comment();
        line("}" + (after ? "  " + *after : ""), true);
    }

    // Flow entries are spelled once: the pieces need the same text.
    std::string flow_entry(const Entry& entry) {
        std::string text;
        switch (entry.kind) {
        case Kind::Title: text = "title: " + spelled(m_random, *m_title, true); break;
        case Kind::Type: text = "type: " + spelled(m_random, *m_type, true); break;
        case Kind::Tags: text = "tags: " + flow_tags(); break;
        case Kind::Other: text = k_others[entry.other].flow; break;
        }
        m_flow_texts[&entry] = text;
        return text;
    }
    std::string flow_entry_text(const Entry& entry) { return m_flow_texts[&entry]; }

    Random m_random;
    std::vector<Entry> m_entries;
    std::optional<Text> m_title, m_type;
    std::vector<Text> m_tags;
    TagStyle m_tag_style = TagStyle::Block;
    std::vector<size_t> m_kept_tags;  // the items of an edited list that stay
    std::vector<Piece> m_list_pieces;  // what stays inside the flow list when it is set
    int m_comments = 0;
    std::map<const Entry*, std::string> m_flow_texts;
};

// The pieces found in `text` in their order; the first missing one, or none.
std::optional<std::string> missing_piece(const std::string& text, const std::vector<Piece>& pieces) {
    size_t at = 0;
    for (const auto& piece : pieces) {
        size_t found = text.find(piece.text, at);
        while (piece.whole_line && found != std::string::npos && found > 0 && text[found - 1] != '\n')
            found = text.find(piece.text, found + 1);
        if (found == std::string::npos) return piece.text;
        at = found + piece.text.size();
    }
    return std::nullopt;
}

std::string describe(const std::vector<FrontMatterEdit>& edits) {
    std::string out;
    for (const auto& edit : edits) out += edit.key + "=" + (edit.value ? edit.value->dump() : "removed") + " ";
    return out;
}

// The YAML of a note's block and what follows it from its closing "---" on; none without a block.
struct Block {
    std::string yaml;
    std::string rest;
};
std::optional<Block> block_of(const std::string& note, const std::string& eol) {
    const std::string opening = "---" + eol;
    if (!note.starts_with(opening)) return std::nullopt;
    const size_t closing = note.find(eol + "---" + eol, opening.size() - eol.size());
    if (closing == std::string::npos) return std::nullopt;
    const size_t rest = closing + eol.size();
    return Block{note.substr(opening.size(), rest - opening.size()), note.substr(rest)};
}

// Whether a plain scalar reads as a string under the YAML 1.2 core schema and under YAML 1.1's
// types (bool, null, int, float, timestamp, merge, value), written out here from both specs.
bool plain_reads_as_string(const std::string& text) {
    static const std::regex yaml_1_2(
        "null|Null|NULL|~|true|True|TRUE|false|False|FALSE|[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+"
        "|[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)");
    static const std::regex yaml_1_1(
        "y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF"
        "|~|null|Null|NULL"
        "|[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|[-+]?[1-9][0-9_]*(:[0-5]?[0-9])+"
        "|[-+]?([0-9][0-9_]*)?\\.[0-9.]*([eE][-+][0-9]+)?|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\\.[0-9_]*"
        "|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)"
        "|[0-9]{4}-[0-9]{2}-[0-9]{2}"
        "|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt]|[ \\t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}(\\.[0-9]*)?([ \\t]*Z|[-+][0-9]{1,2}(:[0-9]{2})?)?"
        "|<<|=");
    return !text.empty() && !std::regex_match(text, yaml_1_2) && !std::regex_match(text, yaml_1_1);
}

// Why `node` is not the string `asked` to every reader, or none: a quoted (or "!!str") scalar
// holding it, or plain text that no schema types otherwise. `anew` false checks the text alone (an
// item kept in the bytes the user wrote).
std::optional<std::string> not_the_string(const YAML::Node& node, const std::string& asked, bool anew) {
    if (!node.IsScalar()) return "not a scalar";
    if (node.Scalar() != asked) return "holds " + node.Scalar();
    if (!anew || node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str") return std::nullopt;
    if (node.Tag() == "?" && plain_reads_as_string(asked)) return std::nullopt;
    return "\"" + asked + "\" is written plain, which a YAML reader types otherwise";
}

// Why `node` does not hold `asked` (a string or a list of strings), or none.
std::optional<std::string> not_as_asked(const YAML::Node& node, const json& asked, const std::vector<bool>& anew) {
    if (asked.is_string()) return not_the_string(node, asked.get<std::string>(), anew.empty() || anew[0]);
    if (!node.IsSequence() || node.size() != asked.size()) return "not a list of " + std::to_string(asked.size());
    for (size_t i = 0; i < asked.size(); ++i)
        if (auto why = not_the_string(node[i], asked[i].get<std::string>(), i >= anew.size() || anew[i]))
            return "item " + std::to_string(i) + ": " + *why;
    return std::nullopt;
}

// The same node: kind, tag, text, and children in order.
bool same_node(const YAML::Node& a, const YAML::Node& b) {
    if (a.Type() != b.Type() || a.Tag() != b.Tag()) return false;
    if (a.IsScalar()) return a.Scalar() == b.Scalar();
    if (a.size() != b.size()) return false;
    if (a.IsSequence()) {
        for (size_t i = 0; i < a.size(); ++i)
            if (!same_node(a[i], b[i])) return false;
    } else if (a.IsMap()) {
        for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
            if (!same_node(i->first, j->first) || !same_node(i->second, j->second)) return false;
    }
    return true;
}

// Why yaml-cpp does not read the edited note `edited` of case `c` as it should, or none.
std::optional<std::string> yaml_cpp_finds_fault(const Case& c, const std::string& edited, const json& wanted) {
    const auto before = block_of(c.note, c.eol);
    const auto after = block_of(edited, c.eol);
    if (!before) return "the generator wrote no block";
    if (!after) return wanted.empty() && edited == "body" + c.eol ? std::nullopt : std::optional<std::string>("no block");
    if (after->rest != before->rest) return "the text after the block changed";
    YAML::Node old_map, new_map;
    try {
        old_map = YAML::Load(before->yaml);
        new_map = YAML::Load(after->yaml);
    } catch (const YAML::Exception& e) {
        return std::string("yaml-cpp cannot read it: ") + e.what();
    }
    if (!new_map.IsMap() || new_map.size() != wanted.size()) return "not a mapping of " + std::to_string(wanted.size());
    for (const auto& edit : c.edits) {
        if (!edit.value) {
            if (new_map[edit.key]) return edit.key + " is still there";
            continue;
        }
        const auto anew = c.written_anew.find(edit.key);
        if (auto why = not_as_asked(new_map[edit.key], *edit.value,
                                    anew == c.written_anew.end() ? std::vector<bool>() : anew->second))
            return edit.key + ": " + *why;
    }
    for (const auto& entry : old_map) {
        const std::string key = entry.first.Scalar();
        const bool set = std::any_of(c.edits.begin(), c.edits.end(), [&](const auto& edit) { return edit.key == key; });
        if (!set && !(new_map[key] && same_node(entry.second, new_map[key]))) return key + " changed";
    }
    return std::nullopt;
}

uint64_t from_environment(const char* name, uint64_t otherwise) {
    const char* value = std::getenv(name);
    return value && *value ? std::strtoull(value, nullptr, 10) : otherwise;
}

TEST(FrontMatterEditorGeneratedTest, EditsKeepEveryLineAndCommentNotEdited) {
    const uint64_t first = from_environment("HALVO_FRONT_MATTER_SEED", 1);
    const uint64_t cases = from_environment("HALVO_FRONT_MATTER_CASES", 3000);
    for (uint64_t seed = first; seed < first + cases; ++seed) {
        Case c(seed);
        c.build();
        SCOPED_TRACE("seed " + std::to_string(seed) + ", edits " + describe(c.edits) + "\n" + c.note);
        const FrontMatter before = parse_frontmatter(c.note);
        ASSERT_EQ(before.block, FrontMatterBlock::Mapping) << "the generator wrote a block that does not read";
        for (const auto& [key, value] : c.values.items()) ASSERT_EQ(before.map[key], value) << key;

        json wanted = before.map;
        for (const auto& edit : c.edits) {
            if (edit.value) wanted[edit.key] = *edit.value;
            else wanted.erase(edit.key);
        }
        const std::string edited = edit_note_text(c.note, c.edits, "body" + c.eol);
        if (front_matter_edits_left_out(c.note, c.edits)) {
            // Only a block left with comments and no key is refused: it would not read as a mapping.
            ASSERT_TRUE(wanted.empty() && c.holds_comment);
            ASSERT_EQ(edited, c.note);
            continue;
        }
        const FrontMatter after = parse_frontmatter(edited);
        ASSERT_EQ(after.map, wanted) << edited;
        const auto fault = yaml_cpp_finds_fault(c, edited, wanted);
        ASSERT_EQ(fault, std::nullopt) << edited;
        if (wanted.empty()) continue;  // no block left, and nothing of it to keep
        const auto missing = missing_piece(edited, c.pieces);
        ASSERT_EQ(missing, std::nullopt) << edited;
    }
}

}  // namespace
}  // namespace halvo
