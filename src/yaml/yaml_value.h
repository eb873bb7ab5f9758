// A YAML value tree: what front matter and theme files hold once read.
//
// Scalars carry their type as resolved by the YAML 1.2 core schema (see yaml_reader.h); mapping
// entries keep the order of the text they came from. Conversion to and from nlohmann::json is here
// too: a JSON object orders its keys byte-wise, so converting a mapping to JSON sorts its entries.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace halvo::yaml {

struct Entry;

struct Value {
    enum class Kind { Null, Boolean, Integer, Float, String, Sequence, Mapping };

    Kind kind = Kind::Null;
    bool boolean = false;       // Kind::Boolean
    int64_t integer = 0;        // Kind::Integer
    double number = 0;          // Kind::Float (may be infinite or NaN)
    std::string text;           // Kind::String
    std::vector<Value> items;   // Kind::Sequence
    std::vector<Entry> entries; // Kind::Mapping, in text order; keys are unique when read

    static Value null();
    static Value from_bool(bool b);
    static Value from_int(int64_t i);
    static Value from_float(double d);
    static Value from_string(std::string s);
    static Value sequence(std::vector<Value> items);
    static Value mapping(std::vector<Entry> entries);

    bool is_null() const { return kind == Kind::Null; }
    bool is_string() const { return kind == Kind::String; }
    bool is_mapping() const { return kind == Kind::Mapping; }
    bool is_sequence() const { return kind == Kind::Sequence; }
    // True for mappings and sequences with at least one element.
    bool is_nonempty_collection() const;

    // The value of the first entry with this key, or null when absent or not a mapping.
    const Value* find(std::string_view key) const;

    // Structural equality; NaN equals NaN so that a value compares equal to its own round trip.
    bool operator==(const Value& other) const;
};

struct Entry {
    std::string key;
    Value value;
};

// Mappings become objects (entries sorted by key; a repeated key keeps its last value), integers
// int64 numbers, floats doubles (NaN and infinities kept as doubles), the rest the obvious kind.
nlohmann::json to_json(const Value& value);

// Objects become mappings in the object's key order. Unsigned integers above INT64_MAX become
// floats; binary and discarded values become null.
Value from_json(const nlohmann::json& value);

}  // namespace halvo::yaml
