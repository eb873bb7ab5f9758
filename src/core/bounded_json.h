// Reading JSON text from outside into nlohmann::json with a bound on what one text may build.
//
// nlohmann::json::parse builds whatever the text holds: a line of millions of tiny values costs
// hundreds of bytes of memory per byte of text, and its lexer copies each string twice more, a
// byte at a time. This reader gives the same values (see parse_bounded_json), copies a string's
// bytes once, and stops at the first value past its bound.
//
// Thread safety: plain functions, reentrant.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace halvo {

struct JsonBounds {
    size_t max_values = 0;  // every value counts once: null, boolean, number, string, list, object
    int max_depth = 128;    // lists and objects within one another; the text's own value is depth 1
};

struct BoundedJson {
    enum class Outcome { Parsed, Malformed, TooManyValues, TooDeep };
    Outcome outcome = Outcome::Malformed;
    nlohmann::json value;  // Parsed: the text's value; otherwise discarded
    size_t values = 0;     // how many values were read, up to where the parse stopped
    std::string error;     // Malformed: why, with the byte offset ("invalid escape at byte 12")

    bool parsed() const { return outcome == Outcome::Parsed; }
};

// Parses exactly one JSON value (after a byte order mark, if any) followed only by white space
// (blank, tab, LF, CR), giving the value nlohmann::json::parse gives: non-negative integers
// unsigned, negative ones signed, others (and integers out of 64-bit range) as double; strings
// must be valid UTF-8; of repeated keys the last wins. Text nlohmann refuses is Malformed, so is a
// number out of double's range. Past either bound the parse stops at once (TooManyValues,
// TooDeep) and what was built is let go: the cost is at most that of `max_values` values,
// whatever follows.
BoundedJson parse_bounded_json(std::string_view text, const JsonBounds& bounds);

// The members named `keys` of the object that `text` is, when their values are null, booleans,
// numbers or strings, as one object; everything else is skipped without being built (so a text of
// any size costs one look at its bytes). For answering a message that was too large to read: its
// text need not be fully valid JSON, nor an object (then the result is empty).
nlohmann::json top_level_scalars(std::string_view text, std::initializer_list<std::string_view> keys);

}  // namespace halvo
