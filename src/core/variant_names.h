// Enumerations stored as text: each value's name at its index in a fixed table.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/result.h"

namespace halvo {

// The enumeration value whose name is exactly `text`. Error: "unknown variant `{text}`, expected
// one of `a`, `b`" with the names in table order.
template <typename Enum, size_t N>
Result<Enum> parse_variant(std::string_view text, const std::array<std::string_view, N>& names) {
    for (size_t i = 0; i < N; ++i)
        if (names[i] == text) return static_cast<Enum>(i);
    std::string expected;
    for (size_t i = 0; i < N; ++i) expected += fmt::format("{}`{}`", i ? ", " : "", names[i]);
    return Error(fmt::format("unknown variant `{}`, expected one of {}", text, expected));
}

}  // namespace halvo
