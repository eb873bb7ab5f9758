/*
 * Reads and writes the two attachment records as JSON from one table per record, so both
 * directions share the same keys and order. Each table entry ties a key to a member and holds a
 * read and a write function picked by the member's type. The public functions hand a node or a
 * record with its table to read_record or write_record, which walk the entries. An attachment can
 * hold a candidate, so the candidate overloads call back into the public functions for the nested
 * record. The first error ends a read and no partial record comes out.
 */
#include "attachments/attachment_ref.h"

#include <functional>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "core/json_fields.h"

namespace halvo {

namespace {

Result<void> read(const JsonNode& node, std::string& out) {
    if (!node.is_string()) return json_type_error(node, "a string");
    out = node.text;
    return {};
}

Result<void> read(const JsonNode& node, bool& out) {
    if (node.kind != JsonNode::Kind::Boolean) return json_type_error(node, "a boolean");
    out = node.boolean;
    return {};
}

// Whole numbers in [lowest, highest]; a float or a whole number out of range is an invalid value.
Result<int64_t> read_whole(const JsonNode& node, int64_t lowest, int64_t highest, std::string_view name) {
    if (!node.is_number()) return json_type_error(node, name);
    if (node.kind == JsonNode::Kind::Integer && node.integer >= lowest && node.integer <= highest) return node.integer;
    // Only the upper bound is tested: both callers pass a lowest of zero or less, which no
    // unsigned value can undercut. 9223372036854775808 is one above the i64 maximum and falls
    // through to the range error.
    if (node.kind == JsonNode::Kind::Unsigned && node.unsigned_ <= static_cast<uint64_t>(highest))
        return static_cast<int64_t>(node.unsigned_);
    if (node.kind == JsonNode::Kind::Float) return json_type_error(node, name);
    return json_error_at(fmt::format("invalid value: {}, expected {}", node.describe(), name), node.end);
}

Result<void> read(const JsonNode& node, int64_t& out) {
    out = TRY(read_whole(node, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), "i64"));
    return {};
}

Result<void> read(const JsonNode& node, uint16_t& out) {
    // The range check runs before the cast, so nothing is cut off: 65535 passes, 65536 and -1 are
    // errors.
    out = static_cast<uint16_t>(TRY(read_whole(node, 0, std::numeric_limits<uint16_t>::max(), "u16")));
    return {};
}

Result<void> read(const JsonNode& node, ResolvedProviderImageCandidate& out) {
    out = TRY(resolved_provider_image_from_json(node));
    return {};
}

// The plain overloads have to stand above this template, because the call inside it finds by
// ordinary lookup only those declared before it.
template <typename V>
Result<void> read(const JsonNode& node, std::optional<V>& out) {
    if (node.is_null()) {
        out.reset();
        return {};
    }
    V value{};
    TRY(read(node, value));
    out = std::move(value);
    return {};
}

nlohmann::ordered_json write(const std::string& value) { return value; }
nlohmann::ordered_json write(bool value) { return value; }
nlohmann::ordered_json write(int64_t value) { return value; }
nlohmann::ordered_json write(uint16_t value) { return value; }
nlohmann::ordered_json write(const ResolvedProviderImageCandidate& value) { return to_json(value); }
template <typename V>
nlohmann::ordered_json write(const std::optional<V>& value) {
    return value ? write(*value) : nlohmann::ordered_json(nullptr);
}

// One key of a record's JSON form. `required` matters for the object form only; the array form
// needs a value in every place.
template <typename Record>
struct Field {
    std::string_view key;
    bool required;
    std::function<Result<void>(const JsonNode&, Record&)> read;
    std::function<nlohmann::ordered_json(const Record&)> write;
};

// Builds both directions from one member pointer. The type V picks the overloads of read and write
// at compile time, so a member of an unsupported type does not compile.
template <typename Record, typename V>
Field<Record> field(std::string_view key, V Record::*member, bool required) {
    return Field<Record>{key, required,
                         [member](const JsonNode& node, Record& record) { return read(node, record.*member); },
                         [member](const Record& record) { return write(record.*member); }};
}

const std::vector<Field<ResolvedProviderImageCandidate>>& candidate_fields() {
    using C = ResolvedProviderImageCandidate;
    // Built on the first call and shared afterwards. This order is also the order of the array
    // form, so moving an entry changes how existing arrays are read.
    static const std::vector<Field<C>> fields{
        field("candidateVersion", &C::candidateVersion, true),
        field("source", &C::source, true),
        field("path", &C::path, true),
        field("relativePath", &C::relativePath, false),
        field("mime", &C::mime, true),
        field("bytes", &C::bytes, true),
        field("width", &C::width, false),
        field("height", &C::height, false),
        field("validatedProvider", &C::validatedProvider, true),
        field("validForRequestedProvider", &C::validForRequestedProvider, true),
        field("optimizationStatus", &C::optimizationStatus, true),
        field("fallbackReason", &C::fallbackReason, false),
    };
    return fields;
}

const std::vector<Field<AttachmentRef>>& attachment_fields() {
    using A = AttachmentRef;
    static const std::vector<Field<A>> fields{
        field("id", &A::id, true),
        field("absolutePath", &A::absolutePath, true),
        field("relativePath", &A::relativePath, true),
        field("mimeType", &A::mimeType, true),
        field("originalName", &A::originalName, true),
        field("extractedText", &A::extractedText, false),
        field("optimizedAbsolutePath", &A::optimizedAbsolutePath, false),
        field("optimizedRelativePath", &A::optimizedRelativePath, false),
        field("optimizedMimeType", &A::optimizedMimeType, false),
        field("optimizedBytes", &A::optimizedBytes, false),
        field("optimizedWidth", &A::optimizedWidth, false),
        field("optimizedHeight", &A::optimizedHeight, false),
        field("optimizedHash", &A::optimizedHash, false),
        field("imageOptimizationStatus", &A::imageOptimizationStatus, false),
        field("resolvedProviderImage", &A::resolvedProviderImage, false),
    };
    return fields;
}

template <typename Record>
Result<Record> read_record(const JsonNode& node, std::string_view name, const std::vector<Field<Record>>& fields) {
    Record out{};
    if (node.kind == JsonNode::Kind::Array) {
        // Every element counts, optional ones included: 14 values for an AttachmentRef fail even
        // if only the last, resolvedProviderImage, is left out.
        if (node.elements.size() != fields.size())
            return json_error_at(fmt::format("invalid length {}, expected struct {} with {} elements", node.elements.size(),
                                        name, fields.size()),
                            node.end);
        for (size_t i = 0; i < fields.size(); ++i) TRY(fields[i].read(node.elements[i], out));
        return out;
    }
    if (!node.is_object()) return json_type_error(node, fmt::format("struct {}", name));
    std::set<std::string_view> seen;
    for (const auto& member : node.members) {
        // A key that matches no entry leaves this loop unread, so even a repeated unknown key is
        // no error.
        for (const auto& f : fields) {
            if (f.key != member.key) continue;
            // Checked before the value is read, so a repeated key is reported as duplicate even
            // when its second value has the wrong type.
            if (!seen.insert(f.key).second)
                return json_error_at(fmt::format("duplicate field `{}`", member.key), member.key_position);
            TRY(f.read(*member.value, out));
        }
    }
    // Runs after all members, so a wrong value is reported ahead of a missing key; of several
    // missing keys the first in table order is named.
    for (const auto& f : fields)
        if (f.required && !seen.contains(f.key)) return json_error_at(fmt::format("missing field `{}`", f.key), node.end);
    return out;
}

template <typename Record>
nlohmann::ordered_json write_record(const Record& record, const std::vector<Field<Record>>& fields) {
    // An ordered_json keeps insertion order, where the plain json type would sort the keys.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& f : fields) out[std::string(f.key)] = f.write(record);
    return out;
}

}  // namespace

Result<ResolvedProviderImageCandidate> resolved_provider_image_from_json(const JsonNode& node) {
    return read_record(node, "ResolvedProviderImageCandidate", candidate_fields());
}

Result<AttachmentRef> attachment_ref_from_json(const JsonNode& node) {
    return read_record(node, "AttachmentRef", attachment_fields());
}

Result<std::vector<AttachmentRef>> attachment_refs_from_value(const JsonNode& node) {
    if (node.kind != JsonNode::Kind::Array) return json_type_error(node, "a sequence");
    std::vector<AttachmentRef> out;
    out.reserve(node.elements.size());
    // One bad element fails the whole list; the records read before it are dropped.
    for (const auto& element : node.elements) out.push_back(TRY(attachment_ref_from_json(element)));
    return out;
}

nlohmann::ordered_json to_json(const ResolvedProviderImageCandidate& candidate) {
    return write_record(candidate, candidate_fields());
}

nlohmann::ordered_json to_json(const AttachmentRef& ref) { return write_record(ref, attachment_fields()); }

}  // namespace halvo
