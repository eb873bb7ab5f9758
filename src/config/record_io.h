// Building blocks of the configuration record's JSON reader and writer (internal to the library).
//
// Reading is lenient in the way users edit files: unknown keys are skipped, missing keys take
// defaults. It is strict where a silent choice would lose data: a key given twice, a wrong type, a
// number out of range and an unknown enumeration text all refuse the whole record. Every error
// ends with the position suffix of the value it concerns, which is empty for values that did not
// come from text (command arguments).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/halvo_config.h"
#include "core/json_fields.h"
#include "core/json_reader.h"
#include "core/result.h"

namespace halvo::record_io {

using OrderedJson = nlohmann::ordered_json;

// Reading and writing of one value type. Specialised below for leaves and containers, and in
// config_json.cpp for the records and enumerations.
template <typename T>
struct ValueIo;

template <>
struct ValueIo<std::string> {
    static Result<std::string> read(const JsonNode& node) {
        if (!node.is_string()) return json_type_error(node, "a string");
        return node.text;
    }
    static OrderedJson write(const std::string& value) { return value; }
};

template <>
struct ValueIo<bool> {
    static Result<bool> read(const JsonNode& node) {
        if (node.kind != JsonNode::Kind::Boolean) return json_type_error(node, "a boolean");
        return node.boolean;
    }
    static OrderedJson write(bool value) { return value; }
};

template <typename Unsigned>
struct UnsignedIo {
    static constexpr std::string_view width = sizeof(Unsigned) == 4 ? "u32" : "u64";
    static Result<Unsigned> read(const JsonNode& node) {
        switch (node.kind) {
        case JsonNode::Kind::Unsigned:
            if (node.unsigned_ > uint64_t(Unsigned(-1)))
                return json_error_at(fmt::format("invalid value: integer `{}`, expected {}", node.unsigned_, width), node.end);
            return Unsigned(node.unsigned_);
        case JsonNode::Kind::Integer:
            if (node.integer >= 0) return read_non_negative(node);
            return json_error_at(fmt::format("invalid value: integer `{}`, expected {}", node.integer, width), node.end);
        default:
            return json_type_error(node, width);
        }
    }
    static OrderedJson write(Unsigned value) { return value; }

private:
    static Result<Unsigned> read_non_negative(const JsonNode& node) {
        if (uint64_t(node.integer) > uint64_t(Unsigned(-1)))
            return json_error_at(fmt::format("invalid value: integer `{}`, expected {}", node.integer, width), node.end);
        return Unsigned(node.integer);
    }
};

template <>
struct ValueIo<uint32_t> : UnsignedIo<uint32_t> {};
template <>
struct ValueIo<uint64_t> : UnsignedIo<uint64_t> {};

// null reads as absent; an absent value is written as null (callers that omit it never get here).
template <typename T>
struct ValueIo<std::optional<T>> {
    static Result<std::optional<T>> read(const JsonNode& node) {
        if (node.is_null()) return std::optional<T>();
        return std::optional<T>(TRY(ValueIo<T>::read(node)));
    }
    static OrderedJson write(const std::optional<T>& value) {
        return value ? ValueIo<T>::write(*value) : OrderedJson(nullptr);
    }
};

template <typename T>
struct ValueIo<std::vector<T>> {
    static Result<std::vector<T>> read(const JsonNode& node) {
        if (node.kind != JsonNode::Kind::Array) return json_type_error(node, "a sequence");
        std::vector<T> out;
        out.reserve(node.elements.size());
        for (const auto& element : node.elements) out.push_back(TRY(ValueIo<T>::read(element)));
        return out;
    }
    static OrderedJson write(const std::vector<T>& values) {
        auto out = OrderedJson::array();
        for (const auto& v : values) out.push_back(ValueIo<T>::write(v));
        return out;
    }
};

// A repeated key inside a text map is not a record field: the last value wins, as for any map.
template <>
struct ValueIo<TextMap> {
    static Result<TextMap> read(const JsonNode& node) {
        if (!node.is_object()) return json_type_error(node, "a map");
        TextMap out;
        for (const auto& member : node.members) out.insert_or_assign(member.key, TRY(ValueIo<std::string>::read(*member.value)));
        return out;
    }
    static OrderedJson write(const TextMap& map) {
        auto out = OrderedJson::object();
        for (const auto& [key, value] : map) out[key] = value;
        return out;
    }
};

// An enumeration read by its exact text.
template <typename Enum, Result<Enum> (*Parse)(std::string_view), std::string_view (*Text)(Enum)>
struct EnumIo {
    static Result<Enum> read(const JsonNode& node, std::string_view name) {
        if (!node.is_string()) return json_type_error(node, fmt::format("enum {}", name));
        auto parsed = Parse(node.text);
        if (!parsed) return json_error_at(parsed.error().message(), node.end);
        return parsed;
    }
    static OrderedJson write(Enum value) { return std::string(Text(value)); }
};

enum class Missing { Default, Required };
enum class Written { Always, OmitWhenAbsent };

template <typename Record>
struct Field {
    std::string_view key;
    Missing missing;
    Written written;
    Result<void> (*read)(Record&, const JsonNode&);
    void (*write)(const Record&, OrderedJson&, std::string_view key, Written written);
};

template <typename>
struct MemberTraits;
template <typename C, typename T>
struct MemberTraits<T C::*> {
    using Class = C;
    using Type = T;
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <auto Member>
Result<void> read_member(typename MemberTraits<decltype(Member)>::Class& record, const JsonNode& node) {
    using T = typename MemberTraits<decltype(Member)>::Type;
    record.*Member = TRY(ValueIo<T>::read(node));
    return {};
}

template <auto Member>
void write_member(const typename MemberTraits<decltype(Member)>::Class& record, OrderedJson& object,
                  std::string_view key, Written written) {
    using T = typename MemberTraits<decltype(Member)>::Type;
    const T& value = record.*Member;
    if constexpr (IsOptional<T>::value) {
        if (!value && written == Written::OmitWhenAbsent) return;
    }
    object[std::string(key)] = ValueIo<T>::write(value);
}

template <auto Member>
constexpr Field<typename MemberTraits<decltype(Member)>::Class> field(std::string_view key, Missing missing = Missing::Default,
                                                                      Written written = Written::Always) {
    return {key, missing, written, &read_member<Member>, &write_member<Member>};
}

// Reads an object member by member in text order: an unknown key is skipped, a known key seen
// twice refuses the object at that key, and after the object the first missing required key (in
// field order) refuses it at the closing brace.
template <typename Record, size_t N>
Result<Record> read_record(const JsonNode& node, std::string_view name, const std::array<Field<Record>, N>& fields) {
    if (!node.is_object()) return json_type_error(node, fmt::format("struct {}", name));
    Record out;
    std::array<bool, N> seen{};
    for (const auto& member : node.members) {
        size_t i = 0;
        while (i < N && fields[i].key != member.key) ++i;
        if (i == N) continue;
        if (seen[i]) return json_error_at(fmt::format("duplicate field `{}`", member.key), member.key_position);
        seen[i] = true;
        TRY(fields[i].read(out, *member.value));
    }
    for (size_t i = 0; i < N; ++i)
        if (fields[i].missing == Missing::Required && !seen[i])
            return json_error_at(fmt::format("missing field `{}`", fields[i].key), node.end);
    return out;
}

template <typename Record, size_t N>
OrderedJson write_record(const Record& record, const std::array<Field<Record>, N>& fields) {
    auto out = OrderedJson::object();
    for (const auto& f : fields) f.write(record, out, f.key, f.written);
    return out;
}

}  // namespace halvo::record_io
