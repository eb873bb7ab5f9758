#include "sync/path_text.h"

#include <unicode/utf8.h>

namespace halvo {

std::string path_text_lossy(const std::filesystem::path& path) {
    const std::string& bytes = path.native();
    if (is_valid_utf8(bytes)) return bytes;
    std::string out;
    out.reserve(bytes.size() + 8);
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    const int32_t length = static_cast<int32_t>(bytes.size());
    int32_t i = 0;
    while (i < length) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(bytes, static_cast<size_t>(start), static_cast<size_t>(i - start));
        }
    }
    return out;
}

}  // namespace halvo
