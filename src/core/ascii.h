// ASCII case mapping for texts whose other bytes must stay as they are (MIME types, schemes).
#pragma once

#include <string>
#include <string_view>

namespace halvo {

// A to Z become a to z; every other byte stays as it is.
inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace halvo
