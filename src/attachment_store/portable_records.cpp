/*
 * Turns attachment records and segment lists into JSON text and back, and decides which paths a
 * record may name. Record text is parsed into a node tree, ObjectReader picks typed fields out of
 * it, and then separators and blanks are normalised and the paths checked, in that order, because
 * the check compares exact strings. Segment lists first try a single pass over the text and fall
 * back to the node tree when that gives up. Nothing here touches the disk, and views and node
 * pointers are valid only while the text or tree behind them lives.
 */
#include "attachment_store/portable_records.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "attachment_store/store_text.h"
#include "core/json_reader.h"
#include "core/json_string_scan.h"

namespace halvo {

namespace {

using ordered_json = nlohmann::ordered_json;

// The path builders and the derivative check share this prefix, so the form that is written is
// also the form that is accepted on reading.
constexpr std::string_view k_store_prefix = "_halvo/attachments/";

void replace_backslashes(std::string& text) { std::replace(text.begin(), text.end(), '\\', '/'); }
void replace_backslashes(std::optional<std::string>& text) {
    if (text) replace_backslashes(*text);
}

// The members of one JSON object by key, refusing a known key given twice. Unknown keys are
// ignored, repeated or not.
class ObjectReader {
public:
    // Only listed keys reach the duplicate test. Asking later for a key that was not listed gives
    // the absent result even when the file holds it, so the list and the reads that follow it must
    // change together.
    static Result<ObjectReader> open(const JsonNode& node, std::string_view what,
                                     std::initializer_list<std::string_view> known) {
        if (!node.is_object()) return Error(fmt::format("invalid type: {}, expected {}", node.describe(), what));
        ObjectReader reader;
        for (const auto& member : node.members) {
            if (std::find(known.begin(), known.end(), member.key) == known.end()) continue;
            if (reader.find(member.key)) return Error(fmt::format("duplicate field `{}`", member.key));
            reader.m_fields.emplace_back(member.key, member.value.get());
        }
        return reader;
    }

    // Null means the key is absent. A key holding a JSON null gives a node, and the callers tell
    // the two cases apart.
    const JsonNode* find(std::string_view key) const {
        for (const auto& [name, value] : m_fields)
            if (name == key) return value;
        return nullptr;
    }

    Result<std::string> string(std::string_view key) const { return std::string(TRY(string_view(key))); }

    // The text without a copy; errors as string().
    Result<std::string_view> string_view(std::string_view key) const {
        const JsonNode* node = find(key);
        if (!node) return Error(fmt::format("missing field `{}`", key));
        return as_string_view(*node);
    }

    // An absent key and an explicit null both give an empty optional; any other type than a string
    // is an error.
    Result<std::optional<std::string>> optional_string(std::string_view key) const {
        const JsonNode* node = find(key);
        if (!node || node->is_null()) return std::optional<std::string>{};
        return std::optional<std::string>(TRY(as_string(*node)));
    }

    // The fallback stands in for an absent key only. An explicit null reaches as_string and is
    // refused, unlike in optional_string.
    Result<std::string> string_or(std::string_view key, std::string fallback) const {
        const JsonNode* node = find(key);
        if (!node) return fallback;
        return as_string(*node);
    }

    // An empty fallback makes the key required: optimizerVersion is read with 0 and may be absent,
    // ordinal is read with nullopt and then gives a missing field error. A null is refused in both
    // cases.
    template <typename T>
    Result<T> number(std::string_view key, std::optional<T> fallback) const {
        const JsonNode* node = find(key);
        if (!node) {
            if (fallback) return *fallback;
            return Error(fmt::format("missing field `{}`", key));
        }
        return as_number<T>(*node);
    }

    template <typename T>
    Result<std::optional<T>> optional_number(std::string_view key) const {
        const JsonNode* node = find(key);
        if (!node || node->is_null()) return std::optional<T>{};
        return std::optional<T>(TRY(as_number<T>(*node)));
    }

    // The view points into the node's text, so it must not outlive the node or be used once that
    // text has been moved away.
    static Result<std::string_view> as_string_view(const JsonNode& node) {
        if (!node.is_string()) return Error(fmt::format("invalid type: {}, expected a string", node.describe()));
        return std::string_view(node.text);
    }
    static Result<std::string> as_string(const JsonNode& node) { return std::string(TRY(as_string_view(node))); }

    // The size of T picks the name shown in errors, so T has to be a 32-bit or 64-bit unsigned
    // type. The kind is settled before unsigned_ is read. For uint32_t, 4294967295 is the largest
    // accepted value, and 4294967296 gives an invalid value error naming u32.
    template <typename T>
    static Result<T> as_number(const JsonNode& node) {
        const char* name = sizeof(T) == 4 ? "u32" : "u64";
        if (node.kind == JsonNode::Kind::Integer)
            return Error(fmt::format("invalid value: integer `{}`, expected {}", node.integer, name));
        if (node.kind != JsonNode::Kind::Unsigned)
            return Error(fmt::format("invalid type: {}, expected {}", node.describe(), name));
        if (node.unsigned_ > std::numeric_limits<T>::max())
            return Error(fmt::format("invalid value: integer `{}`, expected {}", node.unsigned_, name));
        return static_cast<T>(node.unsigned_);
    }

private:
    // A record has a few dozen keys at most: a scan beats a map's allocations. The keys point
    // into the node, which outlives the reader.
    std::vector<std::pair<std::string_view, const JsonNode*>> m_fields;
};

// Callers can loop over the result without a special case for an absent key. The empty list is
// static because a pointer to it is returned; the other pointer leads into the node tree and lives
// as long as that does. An explicit null is not an array and is refused.
Result<const std::vector<JsonNode>*> list_of(const ObjectReader& reader, std::string_view key) {
    static const std::vector<JsonNode> empty;
    const JsonNode* node = reader.find(key);
    if (!node) return &empty;
    if (node->kind != JsonNode::Kind::Array)
        return Error(fmt::format("invalid type: {}, expected a sequence", node->describe()));
    return &node->elements;
}

Result<AttachmentSourceMetadata> read_metadata(const JsonNode& node) {
    auto reader = TRY(ObjectReader::open(node, "struct AttachmentSourceMetadata", {"title", "author", "language"}));
    AttachmentSourceMetadata metadata;
    metadata.title = TRY(reader.optional_string("title"));
    metadata.author = TRY(reader.optional_string("author"));
    metadata.language = TRY(reader.optional_string("language"));
    return metadata;
}

// Only profileId and sourceHash must be present. The two version numbers fall back to 0 and the
// remaining fields stay empty, which keeps an absent value apart from an empty text or a zero
// size.
Result<PortableImageDerivativeRecord> read_derivative(const JsonNode& node) {
    auto reader = TRY(ObjectReader::open(
        node, "struct PortableImageDerivativeRecord",
        {"profileId", "optimizerVersion", "generationVersion", "derivativeRelativePath", "optimizedMimeType",
         "optimizedBytes", "optimizedWidth", "optimizedHeight", "optimizedHash", "sourceHash", "status",
         "errorMessage", "createdAt"}));
    PortableImageDerivativeRecord d;
    d.profileId = TRY(reader.string("profileId"));
    d.optimizerVersion = TRY(reader.number<uint32_t>("optimizerVersion", 0u));
    d.generationVersion = TRY(reader.number<uint32_t>("generationVersion", 0u));
    d.derivativeRelativePath = TRY(reader.optional_string("derivativeRelativePath"));
    d.optimizedMimeType = TRY(reader.optional_string("optimizedMimeType"));
    d.optimizedBytes = TRY(reader.optional_number<uint64_t>("optimizedBytes"));
    d.optimizedWidth = TRY(reader.optional_number<uint64_t>("optimizedWidth"));
    d.optimizedHeight = TRY(reader.optional_number<uint64_t>("optimizedHeight"));
    d.optimizedHash = TRY(reader.optional_string("optimizedHash"));
    d.sourceHash = TRY(reader.string("sourceHash"));
    d.status = TRY(reader.optional_string("status"));
    d.errorMessage = TRY(reader.optional_string("errorMessage"));
    d.createdAt = TRY(reader.optional_string("createdAt"));
    return d;
}

// Moves the texts out of `node`, which the caller owns and drops afterwards: a segments file
// holds most of an attachment's text a second time.
Result<AttachmentSegment> read_segment(JsonNode& node) {
    auto reader = TRY(ObjectReader::open(node, "struct AttachmentSegment", {"ordinal", "label", "locator", "content"}));
    AttachmentSegment segment;
    segment.ordinal = TRY(reader.number<uint64_t>("ordinal", std::nullopt));
    segment.label = TRY(reader.string("label"));
    segment.locator = TRY(reader.string("locator"));
    // Called for its checks alone: it fails when content is absent or not a string, so the find on
    // the next line cannot return null. The cast there only takes back the const that ObjectReader
    // added, as the node came in mutable.
    TRY(reader.string_view("content"));
    segment.content = std::move(const_cast<JsonNode*>(reader.find("content"))->text);
    return segment;
}

// Takes the fields as they stand in the file. Separators, blanks and paths are dealt with
// afterwards by parse_portable_record_json, so the result is not ready for use on its own.
Result<PortableAttachmentRecord> read_record(const JsonNode& node) {
    auto reader = TRY(ObjectReader::open(
        node, "struct PortableAttachmentRecord",
        {"schemaVersion", "id", "fileHash", "relativePath", "originalName", "mimeType", "fileSize", "createdAt",
         "textPath", "textSource", "sourceKind", "sourceMetadata", "segmentsPath", "extractionsPath", "pageId",
         "linkedNotePaths", "imageDerivatives"}));
    PortableAttachmentRecord r;
    // An absent version becomes the current one here, while an explicit 0 passes through and is
    // replaced by the caller.
    r.schemaVersion = TRY(reader.number<uint32_t>("schemaVersion", k_portable_schema_version));
    r.id = TRY(reader.string("id"));
    r.fileHash = TRY(reader.string("fileHash"));
    r.relativePath = TRY(reader.string("relativePath"));
    r.originalName = TRY(reader.string("originalName"));
    r.mimeType = TRY(reader.string("mimeType"));
    r.fileSize = TRY(reader.number<uint64_t>("fileSize", std::nullopt));
    r.createdAt = TRY(reader.string("createdAt"));
    r.textPath = TRY(reader.optional_string("textPath"));
    r.textSource = TRY(reader.string_or("textSource", "none"));
    r.sourceKind = TRY(reader.string_or("sourceKind", "document"));
    // Null is tested here because ObjectReader::open would refuse it as not being an object. An
    // empty object gives metadata that is present with three empty fields, which differs from no
    // metadata.
    if (const JsonNode* metadata = reader.find("sourceMetadata"); metadata && !metadata->is_null())
        r.sourceMetadata = TRY(read_metadata(*metadata));
    r.segmentsPath = TRY(reader.optional_string("segmentsPath"));
    r.extractionsPath = TRY(reader.optional_string("extractionsPath"));
    r.pageId = TRY(reader.optional_string("pageId"));
    // The pointer leads into the node tree or to the static empty list, so it stays valid during
    // the loop. One element of the wrong type fails the whole record.
    for (const JsonNode& path : *TRY(list_of(reader, "linkedNotePaths")))
        r.linkedNotePaths.push_back(TRY(ObjectReader::as_string(path)));
    for (const JsonNode& derivative : *TRY(list_of(reader, "imageDerivatives")))
        r.imageDerivatives.push_back(TRY(read_derivative(derivative)));
    return r;
}

// Every path the record names is one the store formats itself, so reading the record can only
// ever open this attachment's own files.
Result<void> check_record_paths(PortableAttachmentRecord& r) {
    // The hash comes first because the expected paths below are formatted from it; a hash holding
    // slashes or dots would make those paths lead elsewhere.
    if (!is_file_hash(r.fileHash)) return Error("invalid fileHash");
    if (!is_vault_asset_path(r.relativePath)) return Error("invalid relativePath");
    // Each path is compared as a whole with the one built from the hash, and a path that is left
    // out is accepted. The entries must stay in the same order as keys, since the shared index
    // picks the name for the error.
    const std::pair<const std::optional<std::string>*, std::string> named[] = {
        {&r.textPath, portable_text_relative_path(r.fileHash)},
        {&r.segmentsPath, portable_segments_relative_path(r.fileHash)},
        {&r.extractionsPath, portable_extractions_relative_path(r.fileHash)},
    };
    const char* keys[] = {"textPath", "segmentsPath", "extractionsPath"};
    for (size_t i = 0; i < std::size(named); ++i) {
        if (*named[i].first && **named[i].first != named[i].second)
            return Error(fmt::format("`{}` is not the store's path for this hash", keys[i]));
    }
    // A derivative with a foreign path is taken out without failing the record, in contrast to the
    // paths above. One that names no path stays.
    std::erase_if(r.imageDerivatives, [&](const PortableImageDerivativeRecord& d) {
        return d.derivativeRelativePath &&
               !is_canonical_derivative_path(*d.derivativeRelativePath, r.fileHash, d.profileId);
    });
    return {};
}

// Leaves the key out instead of writing null. The reader gives an empty optional for an absent
// key, so the value survives the round trip.
template <typename T>
void put_optional(ordered_json& object, const char* key, const std::optional<T>& value) {
    if (value) object[key] = *value;
}

// The key names must match the list in read_derivative, which silently skips a key it does not
// know.
ordered_json derivative_json(const PortableImageDerivativeRecord& d) {
    ordered_json o = ordered_json::object();
    o["profileId"] = d.profileId;
    o["optimizerVersion"] = d.optimizerVersion;
    o["generationVersion"] = d.generationVersion;
    put_optional(o, "derivativeRelativePath", d.derivativeRelativePath);
    put_optional(o, "optimizedMimeType", d.optimizedMimeType);
    put_optional(o, "optimizedBytes", d.optimizedBytes);
    put_optional(o, "optimizedWidth", d.optimizedWidth);
    put_optional(o, "optimizedHeight", d.optimizedHeight);
    put_optional(o, "optimizedHash", d.optimizedHash);
    o["sourceHash"] = d.sourceHash;
    put_optional(o, "status", d.status);
    put_optional(o, "errorMessage", d.errorMessage);
    put_optional(o, "createdAt", d.createdAt);
    return o;
}

// With no dot or slash allowed, such a name cannot add a path component or form a parent step. The
// empty text is refused separately because all_of is true for it.
bool is_plain_name(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// A reader for segments files as the store writes them: an array of objects holding exactly the
// four fields, integers of plain digits and strings with the short escapes. It answers nothing on
// anything else, which the generic reader then reads (and reports) as before: a large store holds
// hundreds of megabytes of segments, and building a tree of nodes for them cost most of a run.
class SegmentsFileReader {
public:
    explicit SegmentsFileReader(std::string_view text) : m_text(text) {}

    // After a comma another segment must follow, so a trailing comma gives up as well. Segments
    // gathered so far are dropped on giving up, and the caller starts again from the beginning of
    // the text.
    std::optional<std::vector<AttachmentSegment>> read() {
        std::vector<AttachmentSegment> segments;
        if (!take('[')) return std::nullopt;
        if (take(']')) return finished(std::move(segments));
        do {
            auto segment = read_segment();
            if (!segment) return std::nullopt;
            segments.push_back(std::move(*segment));
        } while (take(','));
        if (!take(']')) return std::nullopt;
        return finished(std::move(segments));
    }

private:
    // Anything but white space after the list voids the result, which leaves the decision to the
    // generic reader.
    std::optional<std::vector<AttachmentSegment>> finished(std::vector<AttachmentSegment> segments) {
        skip_space();
        if (m_pos != m_text.size()) return std::nullopt;
        return segments;
    }

    // Takes the fields in whatever order they come and sets one bit for each: ordinal 1, label 2,
    // locator 4, content 8. A full segment gives 1 + 2 + 4 + 8 = 15; one without a label ends at
    // 13 and is turned down.
    std::optional<AttachmentSegment> read_segment() {
        if (!take('{')) return std::nullopt;
        AttachmentSegment segment;
        unsigned seen = 0;  // a bit per field
        do {
            std::string key;
            if (!read_string(key) || !take(':')) return std::nullopt;
            unsigned bit = 0;
            bool ok = false;
            if (key == "ordinal") bit = 1, ok = read_unsigned(segment.ordinal);
            else if (key == "label") bit = 2, ok = read_string(segment.label);
            else if (key == "locator") bit = 4, ok = read_string(segment.locator);
            else if (key == "content") bit = 8, ok = read_string(segment.content);
            // An unknown key matches no branch and leaves ok false, which hands the text to the
            // generic reader, where such a key is skipped. A repeated key has already overwritten
            // its field at this point, but the segment is discarded with it.
            if (!ok || (seen & bit)) return std::nullopt;
            seen |= bit;
        } while (take(','));
        if (!take('}') || seen != 15) return std::nullopt;
        return segment;
    }

    void skip_space() {
        while (m_pos < m_text.size() &&
               (m_text[m_pos] == ' ' || m_text[m_pos] == '\n' || m_text[m_pos] == '\r' || m_text[m_pos] == '\t'))
            ++m_pos;
    }

    // White space is skipped even when the character does not match. That loses nothing, as the
    // next token skips it too, and the position passes c only on a match, so callers can try one
    // character and then another.
    bool take(char c) {
        skip_space();
        if (m_pos >= m_text.size() || m_text[m_pos] != c) return false;
        ++m_pos;
        return true;
    }

    // Plain digits without a leading zero, at most 19 of them (no overflow).
    bool read_unsigned(uint64_t& value) {
        skip_space();
        const size_t start = m_pos;
        value = 0;
        // A long run of digits may wrap around, but the length test below throws that value away.
        // The largest 19-digit number, 9999999999999999999, is below the 64-bit limit of
        // 18446744073709551615; the 20-digit values that would still fit are left to the generic
        // reader.
        while (m_pos < m_text.size() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9')
            value = value * 10 + static_cast<uint64_t>(m_text[m_pos++] - '0');
        const size_t digits = m_pos - start;
        if (digits == 0 || digits > 19 || (digits > 1 && m_text[start] == '0')) return false;
        // For 1.5 the loop stops at the dot with the value 1, and the answer is false because the
        // number is not a plain integer.
        return m_pos >= m_text.size() || (m_text[m_pos] != '.' && m_text[m_pos] != 'e' && m_text[m_pos] != 'E');
    }

    // Appends whole runs of plain characters at once and stops only where a run ends: at the
    // closing quote, at an escape or at a character that may not stand there. When it returns
    // false, out may be partly filled.
    bool read_string(std::string& out) {
        if (!take('"')) return false;
        out.clear();
        while (true) {
            const size_t end = json_plain_run_end(m_text, m_pos);
            out.append(m_text.data() + m_pos, end - m_pos);
            m_pos = end;
            if (m_pos >= m_text.size()) return false;
            const char c = m_text[m_pos++];
            if (c == '"') return true;
            if (c != '\\' || m_pos >= m_text.size()) return false;  // a control character: the generic reader says so
            // The bounds test above has to come first, as the character after the backslash is
            // read here without another one.
            const std::optional<char> escaped = json_short_escape(m_text[m_pos++]);
            if (!escaped) return false;  // \u and anything else
            out += *escaped;
        }
    }

    std::string_view m_text;
    size_t m_pos = 0;
};

}  // namespace

// Upper-case digits are refused, so one hash has one spelling and names built from it can be
// compared byte by byte.
bool is_file_hash(std::string_view text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// This builder and the two below insert the hash unchecked, so a hash from outside has to pass
// is_file_hash first.
std::string portable_text_relative_path(std::string_view file_hash) {
    return fmt::format("{}{}.txt", k_store_prefix, file_hash);
}
std::string portable_segments_relative_path(std::string_view file_hash) {
    return fmt::format("{}{}.segments.json", k_store_prefix, file_hash);
}
std::string portable_extractions_relative_path(std::string_view file_hash) {
    return fmt::format("{}{}.extractions.json", k_store_prefix, file_hash);
}

// Accepts the fixed prefix plus one short extension. For the profile thumb and a path ending in
// thumb.webp, the part left to check is webp; tar.gz or a/b would fail on the dot or the slash.
// The profile is checked too, because it comes from the record and is part of the prefix: one
// holding a slash would otherwise vouch for its own path.
bool is_canonical_derivative_path(std::string_view path, std::string_view file_hash, std::string_view profile_id) {
    std::string prefix = fmt::format("{}derivatives/{}/{}.", k_store_prefix, file_hash, profile_id);
    if (!is_plain_name(profile_id) || !path.starts_with(prefix)) return false;
    std::string_view extension = path.substr(prefix.size());
    return extension.size() <= 8 && is_plain_name(extension);
}

bool is_vault_asset_path(std::string_view path) {
    // A NUL would end the path early for system calls that take C strings, so the file opened
    // would not be the one checked here.
    if (!path.starts_with("assets/") || path.find('\0') != std::string_view::npos) return false;
    size_t start = 0;
    // The bound is inclusive so that a trailing slash is seen: in "assets/" the second part starts
    // at 7, equal to the size, and is refused as empty. In "assets/a.png" the last part ends at
    // 12, start becomes 13 and the loop ends.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

std::string text_source_for_mime(std::string_view mime_type, bool has_text) {
    if (!has_text) return "none";
    if (mime_type == "application/pdf") return "pdf_text";
    if (mime_type == "application/epub+zip") return "epub_text";
    return "manual";
}

std::vector<std::string> normalize_linked_note_paths(const std::vector<std::string>& paths) {
    std::vector<std::string> kept;
    // Each path is copied because it is changed in place and the view points into it. The tests
    // come after the trimming, so "./_halvo/x.md" is dropped just like "_halvo/x.md".
    for (std::string path : paths) {
        replace_backslashes(path);
        std::string_view view = trim_unicode_white_space(path);
        while (view.starts_with("./")) view.remove_prefix(2);
        if (view.ends_with(".md") && !view.starts_with("_halvo/")) kept.emplace_back(view);
    }
    // unique removes equal neighbours only, so the sort has to come first.
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    return kept;
}

// Keys land in the file in the order they are first assigned, so moving a line changes the output.
// An empty linkedNotePaths is still written, while an empty imageDerivatives is left out; the
// reader takes an absent list as empty.
std::string write_portable_record_json(const PortableAttachmentRecord& r) {
    ordered_json o = ordered_json::object();
    o["schemaVersion"] = r.schemaVersion;
    o["id"] = r.id;
    o["fileHash"] = r.fileHash;
    o["relativePath"] = r.relativePath;
    o["originalName"] = r.originalName;
    o["mimeType"] = r.mimeType;
    o["fileSize"] = r.fileSize;
    o["createdAt"] = r.createdAt;
    put_optional(o, "textPath", r.textPath);
    o["textSource"] = r.textSource;
    o["sourceKind"] = r.sourceKind;
    // Metadata whose three fields are empty is written as an empty object, so it reads back as
    // present.
    if (r.sourceMetadata) {
        ordered_json m = ordered_json::object();
        put_optional(m, "title", r.sourceMetadata->title);
        put_optional(m, "author", r.sourceMetadata->author);
        put_optional(m, "language", r.sourceMetadata->language);
        o["sourceMetadata"] = std::move(m);
    }
    put_optional(o, "segmentsPath", r.segmentsPath);
    put_optional(o, "extractionsPath", r.extractionsPath);
    put_optional(o, "pageId", r.pageId);
    o["linkedNotePaths"] = r.linkedNotePaths;
    if (!r.imageDerivatives.empty()) {
        ordered_json list = ordered_json::array();
        for (const auto& d : r.imageDerivatives) list.push_back(derivative_json(d));
        o["imageDerivatives"] = std::move(list);
    }
    return dump_pretty(o);
}

// These keys are the ones SegmentsFileReader takes. A fifth key would make it give up on each such
// file and send it through the slower generic reader.
std::string write_portable_segments_json(const std::vector<AttachmentSegment>& segments) {
    ordered_json list = ordered_json::array();
    for (const auto& s : segments) {
        ordered_json o = ordered_json::object();
        o["ordinal"] = s.ordinal;
        o["label"] = s.label;
        o["locator"] = s.locator;
        o["content"] = s.content;
        list.push_back(std::move(o));
    }
    return dump_pretty(list);
}

Result<PortableAttachmentRecord> parse_portable_record_json(std::string_view text) {
    JsonNode node = TRY(parse_json_text(text));
    PortableAttachmentRecord r = TRY(read_record(node));
    // Only 0 is replaced; other versions are kept as read, higher ones included.
    if (r.schemaVersion == 0) r.schemaVersion = k_portable_schema_version;
    // Separators are turned before check_record_paths runs, since a path stored with backslashes
    // matches the expected one only in its turned form.
    replace_backslashes(r.relativePath);
    replace_backslashes(r.textPath);
    replace_backslashes(r.segmentsPath);
    replace_backslashes(r.extractionsPath);
    for (auto& d : r.imageDerivatives) replace_backslashes(d.derivativeRelativePath);
    if (trim_unicode_white_space(r.textSource).empty()) r.textSource = "none";
    if (trim_unicode_white_space(r.sourceKind).empty()) r.sourceKind = "document";
    r.linkedNotePaths = normalize_linked_note_paths(r.linkedNotePaths);
    TRY(check_record_paths(r));
    return r;
}

Result<std::vector<AttachmentSegment>> parse_portable_segments_json(std::string_view text) {
    // Giving up here is no verdict on the text: the generic path below parses it again from the
    // start and either succeeds or names the error.
    if (auto segments = SegmentsFileReader(text).read()) return std::move(*segments);
    JsonNode node = TRY(parse_json_text(text));
    if (node.kind != JsonNode::Kind::Array)
        return Error(fmt::format("invalid type: {}, expected a sequence", node.describe()));
    std::vector<AttachmentSegment> segments;
    segments.reserve(node.elements.size());
    // The elements are mutable because read_segment moves their content out; node is not used
    // afterwards.
    for (JsonNode& element : node.elements) segments.push_back(TRY(read_segment(element)));
    return segments;
}

}  // namespace halvo
