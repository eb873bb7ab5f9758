/*
 * Cuts text to a number of Unicode characters and gives the log field helpers fixed integer
 * widths.
 */
#include "runs/run_helpers.h"

#include "core/text_trim.h"
#include "core/utf8.h"
#include "runs/run_text.h"

namespace halvo {

std::string truncate_chars(std::string_view text, size_t n) {
    std::string_view trimmed = trim_white_space(text);
    std::string out;
    size_t count = 0;
    bool cut = false;
    // Characters are counted, not bytes, so a multi-byte one is never split. With n 3, "abcd"
    // becomes "abc…", four characters in all, while "abc" stays as it is.
    for_each_scalar(trimmed, [&](char32_t, std::string_view bytes) {
        if (count == n) {
            cut = true;
            return;
        }
        out += bytes;
        ++count;
    });
    if (cut) out += "\xE2\x80\xA6";
    return out;
}

LogField log_field_u64(std::string_view key, uint64_t value) { return log_field_uint(key, value); }
LogField log_field_i64(std::string_view key, int64_t value) { return log_field_int(key, value); }
LogField log_field_i32(std::string_view key, int32_t value) { return log_field_int(key, value); }

}  // namespace halvo
