#include "ebook/epub_package.h"

#include <pugixml.hpp>

#include <vector>

#include <fmt/format.h>

#include "attachment_store/store_text.h"

namespace halvo {

namespace {

std::string_view local_name(std::string_view name) {
    size_t colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

void append_code_point(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The value of one reference's name ("amp", "#38", "#x26"); nothing for any other entity.
std::optional<std::string> reference_value(std::string_view name) {
    static const std::pair<std::string_view, std::string_view> k_predefined[] = {
        {"lt", "<"}, {"gt", ">"}, {"amp", "&"}, {"apos", "'"}, {"quot", "\""}};
    for (const auto& [entity, value] : k_predefined) {
        if (name == entity) return std::string(value);
    }
    if (name.size() < 2 || name[0] != '#') return std::nullopt;
    bool hex = name[1] == 'x';
    std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty() || digits.size() > 8) return std::nullopt;
    uint32_t cp = 0;
    for (char c : digits) {
        int digit = c >= '0' && c <= '9' ? c - '0'
                    : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                  : -1;
        if (digit < 0) return std::nullopt;
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
    }
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    std::string out;
    append_code_point(out, cp);
    return out;
}

enum class UnknownEntity { Fail, Drop };

// Expands the predefined entities and character references of raw XML text. An unknown entity
// fails (attribute values) or is dropped (element text, where it cannot be expanded).
Result<std::string> unescape(std::string_view raw, UnknownEntity unknown) {
    std::string out;
    size_t i = 0;
    while (i < raw.size()) {
        size_t amp = raw.find('&', i);
        out.append(raw.substr(i, amp == std::string_view::npos ? std::string_view::npos : amp - i));
        if (amp == std::string_view::npos) break;
        size_t semi = raw.find(';', amp);
        if (semi == std::string_view::npos) return Error(fmt::format("unterminated reference in `{}`", raw));
        std::string_view name = raw.substr(amp + 1, semi - amp - 1);
        if (auto value = reference_value(name)) out += *value;
        else if (unknown == UnknownEntity::Fail) return Error(fmt::format("unrecognized entity `{}`", name));
        i = semi + 1;
    }
    return out;
}

Result<pugi::xml_document> parse_xml(std::string_view text) {
    pugi::xml_document document;
    // Raw values: references are expanded by `unescape`, which refuses entities XML does not
    // define instead of passing "&name;" through as text.
    unsigned options = pugi::parse_minimal | pugi::parse_eol;
    pugi::xml_parse_result parsed = document.load_buffer(text.data(), text.size(), options, pugi::encoding_utf8);
    if (!parsed) return Error(fmt::format("{} at offset {}", parsed.description(), parsed.offset));
    return document;
}

// Calls visit(element) for every element below `node` in document order until it answers true.
// The elements still open are kept here, not on the stack: a package may nest without limit.
template <typename Visit>
Result<bool> each_element(const pugi::xml_node& node, Visit&& visit) {
    std::vector<pugi::xml_node> open;  // each entry: the next sibling to look at on that level
    pugi::xml_node child = node.first_child();
    while (true) {
        while (!child && !open.empty()) {
            child = open.back();
            open.pop_back();
        }
        if (!child) return false;
        if (child.type() != pugi::node_element) {
            child = child.next_sibling();
            continue;
        }
        if (TRY(visit(child))) return true;
        open.push_back(child.next_sibling());
        child = child.first_child();
    }
}

Result<std::optional<std::string>> attribute(const pugi::xml_node& element, const char* name) {
    pugi::xml_attribute found = element.attribute(name);
    if (!found) return std::optional<std::string>{};
    return std::optional<std::string>(TRY(unescape(found.value(), UnknownEntity::Fail)));
}

// The package walk keeps the reader's event order: a start tag of title, creator or language makes
// it the current metadata element, any end tag clears it, and text goes to the current element.
struct PackageWalk {
    EpubPackage package;
    std::optional<std::string> current;

    // The element and everything in it, in the reader's order. The elements still open are kept
    // here, not on the stack: a package may nest without limit.
    Result<void> element(const pugi::xml_node& top) {
        // One entry per element whose content is being read: the node of that content read next.
        std::vector<pugi::xml_node> next;
        pugi::xml_node node = top;
        while (node) {
            if (TRY(start(node))) next.push_back(node.first_child());
            node = {};
            while (!node && !next.empty()) {
                for (pugi::xml_node& at = next.back(); at && !node; at = at.next_sibling()) {
                    if (at.type() == pugi::node_element) node = at;
                    else if (at.type() == pugi::node_pcdata) TRY(text(at.value()));
                }
                if (node) break;
                current.reset();  // the end tag of the element whose content ran out
                next.pop_back();
            }
        }
        return {};
    }

    // The start tag of an element; true when it has content (a childless element counts as an
    // empty-element tag: it neither sets nor clears the current metadata element).
    Result<bool> start(const pugi::xml_node& node) {
        std::string_view name = local_name(node.name());
        if (name == "item") {
            auto id = TRY(attribute(node, "id"));
            auto href = TRY(attribute(node, "href"));
            auto media_type = TRY(attribute(node, "media-type"));
            if (id && href && media_type) package.manifest[*id] = {*href, *media_type};
        } else if (name == "itemref") {
            if (auto idref = TRY(attribute(node, "idref"))) package.spine.push_back(*idref);
        } else {
            // Attribute values are checked like the reader checks them, whatever the element.
            for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute())
                TRY(unescape(a.value(), UnknownEntity::Fail));
        }
        if (!node.first_child()) return false;
        if (name == "title" || name == "creator" || name == "language") current = std::string(name);
        return true;
    }

    Result<void> text(std::string_view raw) {
        std::string decoded = TRY(unescape(raw, UnknownEntity::Drop));
        std::string_view trimmed = trim_unicode_white_space(decoded);
        if (trimmed.empty() || !current) return {};
        std::optional<std::string>* field = *current == "title"     ? &package.metadata.title
                                            : *current == "creator" ? &package.metadata.author
                                                                    : &package.metadata.language;
        if (!*field) *field = std::string(trimmed);
        return {};
    }
};

}  // namespace

Result<std::string> epub_package_path(std::string_view container_xml) {
    pugi::xml_document document = TRY(parse_xml(container_xml));
    std::optional<std::string> path;
    TRY(each_element(document, [&](const pugi::xml_node& node) -> Result<bool> {
        if (local_name(node.name()) != "rootfile") return false;
        path = TRY(attribute(node, "full-path"));
        return path.has_value();
    }));
    if (!path) return Error("EPUB container.xml did not declare a rootfile");
    return *path;
}

Result<EpubPackage> parse_epub_package(std::string_view package_xml) {
    pugi::xml_document document = TRY(parse_xml(package_xml));
    PackageWalk walk;
    for (pugi::xml_node child = document.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_element) TRY(walk.element(child));
    }
    return std::move(walk.package);
}

}  // namespace halvo
