// Reading YAML text into a Value tree (yaml_value.h).
//
// Plain scalars are typed by the YAML 1.2 core schema: null ("null", "Null", "NULL", "~", empty),
// booleans ("true", "True", "TRUE" and the same for false), integers (decimal with an optional
// sign, "0o" octal, "0x" hexadecimal), floats (decimal with fraction and/or exponent, ".inf" and
// "-.inf" in three casings, ".nan" in three casings), everything else a string. Quoted and block
// scalars are always strings; an explicit "!!str" tag makes a string too, other tags are ignored.
// An integer outside the int64 range is read as a float.
//
// Thread safety: reentrant.
#pragma once

#include <string_view>

#include "core/result.h"
#include "yaml/yaml_value.h"

namespace halvo::yaml {

// Deepest nesting of sequences and mappings accepted; deeper text (or an alias cycle) is refused.
inline constexpr int k_max_depth = 64;

// Reads exactly one YAML document; an empty text or one of comments alone is a null document.
// Mapping keys must be scalars and are kept as their text ("null" for a null key); repeated keys
// are refused. Errors:
//   "yaml text is not valid UTF-8"
//   "invalid yaml: {reason} at line L column C"
//   "more than one yaml document"
//   "mapping key is not a scalar"
//   "duplicate mapping key {key}"
//   "yaml nesting deeper than 64 levels"
//   "yaml aliases expand too far" (an alias bomb: far more values than the text could hold)
Result<Value> parse(std::string_view text);

// The core-schema value of a plain scalar's text.
Value plain_scalar(std::string_view text);

}  // namespace halvo::yaml
