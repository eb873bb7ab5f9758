/*
 * Builds, compares and searches Values and converts them to and from nlohmann::json. The factory
 * functions set the kind together with the field that goes with it, and the other functions check
 * the kind before they rely on that field. Comparison and both conversions recurse through nested
 * collections, so their stack use grows with the depth of the tree.
 */
#include "yaml/yaml_value.h"

#include <cmath>
#include <limits>

namespace halvo::yaml {

Value Value::null() { return Value(); }

Value Value::from_bool(bool b) {
    Value v;
    v.kind = Kind::Boolean;
    v.boolean = b;
    return v;
}

Value Value::from_int(int64_t i) {
    Value v;
    v.kind = Kind::Integer;
    v.integer = i;
    return v;
}

Value Value::from_float(double d) {
    Value v;
    v.kind = Kind::Float;
    v.number = d;
    return v;
}

Value Value::from_string(std::string s) {
    Value v;
    v.kind = Kind::String;
    v.text = std::move(s);
    return v;
}

Value Value::sequence(std::vector<Value> items) {
    Value v;
    v.kind = Kind::Sequence;
    v.items = std::move(items);
    return v;
}

// Does not look for repeated keys; the reader refuses them before it calls this.
Value Value::mapping(std::vector<Entry> entries) {
    Value v;
    v.kind = Kind::Mapping;
    v.entries = std::move(entries);
    return v;
}

bool Value::is_nonempty_collection() const {
    return (kind == Kind::Sequence && !items.empty()) || (kind == Kind::Mapping && !entries.empty());
}

// Searches linearly. The pointer refers into entries, so changing or destroying that vector can
// leave it dangling.
const Value* Value::find(std::string_view key) const {
    if (kind != Kind::Mapping) return nullptr;
    for (const auto& e : entries)
        if (e.key == key) return &e.value;
    return nullptr;
}

bool Value::operator==(const Value& other) const {
    if (kind != other.kind) return false;
    switch (kind) {
        case Kind::Null: return true;
        case Kind::Boolean: return boolean == other.boolean;
        case Kind::Integer: return integer == other.integer;
        case Kind::Float:
            if (std::isnan(number) || std::isnan(other.number)) return std::isnan(number) && std::isnan(other.number);
            // 0.0 == -0.0 holds for doubles, so the sign bit is compared too: "0.0" and "-0.0"
            // read as different values.
            return number == other.number && std::signbit(number) == std::signbit(other.number);
        case Kind::String: return text == other.text;
        case Kind::Sequence: return items == other.items;
        // Order counts: {a: 1, b: 2} differs from {b: 2, a: 1}, so a mapping whose keys are not
        // sorted does not compare equal after a trip through JSON.
        case Kind::Mapping:
            if (entries.size() != other.entries.size()) return false;
            for (size_t i = 0; i < entries.size(); ++i)
                if (entries[i].key != other.entries[i].key || !(entries[i].value == other.entries[i].value))
                    return false;
            return true;
    }
    return false;
}

nlohmann::json to_json(const Value& value) {
    switch (value.kind) {
        case Value::Kind::Null: return nullptr;
        case Value::Kind::Boolean: return value.boolean;
        case Value::Kind::Integer: return value.integer;
        case Value::Kind::Float: return value.number;
        case Value::Kind::String: return value.text;
        case Value::Kind::Sequence: {
            // Starting from array() makes an empty sequence "[]"; a default-constructed json would
            // be null.
            auto out = nlohmann::json::array();
            for (const auto& item : value.items) out.push_back(to_json(item));
            return out;
        }
        case Value::Kind::Mapping: {
            auto out = nlohmann::json::object();
            for (const auto& e : value.entries) out[e.key] = to_json(e.value);
            return out;
        }
    }
    return nullptr;
}

Value from_json(const nlohmann::json& value) {
    using T = nlohmann::json::value_t;
    switch (value.type()) {
        case T::boolean: return Value::from_bool(value.get<bool>());
        case T::number_integer: return Value::from_int(value.get<int64_t>());
        // nlohmann::json stores a parsed non-negative integer as unsigned, so ordinary numbers
        // such as 5 come this way and are turned back into int64.
        case T::number_unsigned: {
            auto u = value.get<uint64_t>();
            // 2^63 - 1 stays an integer; 2^63 becomes a float, and larger values are rounded when
            // they need more than 53 bits.
            if (u <= uint64_t(std::numeric_limits<int64_t>::max())) return Value::from_int(int64_t(u));
            return Value::from_float(double(u));
        }
        case T::number_float: return Value::from_float(value.get<double>());
        case T::string: return Value::from_string(value.get<std::string>());
        case T::array: {
            std::vector<Value> items;
            items.reserve(value.size());
            for (const auto& item : value) items.push_back(from_json(item));
            return Value::sequence(std::move(items));
        }
        case T::object: {
            std::vector<Entry> entries;
            entries.reserve(value.size());
            for (const auto& [key, child] : value.items()) entries.push_back({key, from_json(child)});
            return Value::mapping(std::move(entries));
        }
        default: return Value::null();
    }
}

}  // namespace halvo::yaml
