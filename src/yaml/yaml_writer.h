// Writing a Value tree (yaml_value.h) as block-style YAML that reads back as the same tree.
//
// Mappings and sequences with entries are written in block form, two blanks deeper than their key
// ("key:" then "  - item" or "  child: value"), entries in the tree's order; empty ones as "[]" and
// "{}". A string is written plain when that reads back as the same string, else double-quoted with
// escapes (so "true", "12", "", " x" or "a: b" come out quoted), and so is one that a YAML 1.1 reader
// would read as another type ("yes", "on", "1_000", "2024-01-05") or that holds ",", "[", "]", "{"
// or "}", so that every tool reads the string given. Floats use the shortest text that
// reads back as the same double, with ".inf", "-.inf" and ".nan"; null is "null".
//
// Thread safety: reentrant.
#pragma once

#include <string>
#include <string_view>

#include "yaml/yaml_value.h"

namespace halvo::yaml {

// The YAML text of one document holding `value`, ending with a line break. Never fails.
std::string write(const Value& value);

// A string as a YAML scalar: plain when safe, else double-quoted.
std::string scalar_string(std::string_view text);

// How write_flow spells strings and keys: plain where that reads back the same, or always in
// double quotes, as a block written like JSON has them.
enum class FlowStrings { PlainWhenSafe, DoubleQuoted };

// `value` in flow style on one line ("[a, b]", "{k: v}", a scalar as write gives it), for a place
// in the text that holds a flow value. Reads back as `value` there. Never fails.
std::string write_flow(const Value& value, FlowStrings strings);

}  // namespace halvo::yaml
