/*
 * Derives the keys titles and link targets are matched by, and offers the same functions to
 * SQLite. The keys build on one another: the normalised title trims, folds and then reworks
 * separators, and the link key first cuts the target down to the title it names. A connection
 * needs register_title_functions before it can prepare a statement holding text from the SQL
 * helpers.
 */
#include "index/title_keys.h"

#include <sqlite3.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/text_trim.h"
#include "index/sqlite_statement.h"

namespace halvo {

namespace {

constexpr const char* k_folded_title_function = "halvo_folded_title";
constexpr const char* k_normalized_title_function = "halvo_title_key";
constexpr const char* k_link_target_key_function = "halvo_link_target_key";

void append_folded(std::string& out, std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t at = 0; at < length;) {
        const uint8_t byte = bytes[at];
        if (byte < 0x80) {
            out += byte >= 'A' && byte <= 'Z' ? char(byte - 'A' + 'a') : char(byte);
            ++at;
            continue;
        }
        const int32_t start = at;
        UChar32 c = 0;
        // Moves `at` past the character, or past the ill-formed bytes with a negative `c`, so the
        // loop advances either way.
        U8_NEXT(bytes, at, length, c);
        if (c < 0) {
            out.append(text.substr(size_t(start), size_t(at - start)));
            continue;
        }
        char encoded[U8_MAX_LENGTH];
        int32_t size = 0;
        // The fold can take a different number of bytes: "ẞ" has three and its fold "ß" two, so
        // the input's size is no more than a guess at the result's.
        U8_APPEND_UNSAFE(encoded, size, u_foldCase(c, U_FOLD_CASE_DEFAULT));
        out.append(encoded, size_t(size));
    }
}

using TitleKey = std::string (*)(std::string_view);

// The key function is a template argument, so each instance is a plain callback that needs no user
// data from SQLite.
template <TitleKey key>
void title_key_function(sqlite3_context* context, int, sqlite3_value** arguments) {
    if (sqlite3_value_type(arguments[0]) == SQLITE_NULL) return sqlite3_result_null(context);
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(arguments[0]));
    // The value is not NULL here, so a null text means SQLite ran out of memory converting it.
    if (!text) return sqlite3_result_error_nomem(context);
    // The length is asked for after the text, so it counts the bytes of the UTF-8 form.
    const std::string out = key(std::string_view(text, size_t(sqlite3_value_bytes(arguments[0]))));
    // SQLITE_TRANSIENT makes SQLite copy the bytes, since `out` is destroyed on return.
    sqlite3_result_text64(context, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

Result<void> register_function(sqlite3& db, const char* name, void (*function)(sqlite3_context*, int, sqlite3_value**)) {
    const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
    if (sqlite3_create_function_v2(&db, name, 1, flags, nullptr, function, nullptr, nullptr, nullptr) != SQLITE_OK)
        return sqlite_error(&db);
    return {};
}

}  // namespace

std::string folded_title(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_folded(out, text);
    return out;
}

std::string normalized_title(std::string_view text) {
    // Spaces only, as SQLite's one-argument trim().
    std::string folded = folded_title(trim_bytes(text, " "));
    // Runs after the trim, so a dash at an end stays as a space: "-a" gives " a".
    for (char& c : folded)
        if (c == '-' || c == '_') c = ' ';
    std::string out;
    out.reserve(folded.size());
    for (size_t i = 0; i < folded.size(); ++i) {
        out += folded[i];
        // Skips the second space of a pair, and the loop then starts afresh behind it: "a----b"
        // becomes four spaces, then two.
        if (folded[i] == ' ' && i + 1 < folded.size() && folded[i + 1] == ' ') ++i;
    }
    return out;
}

// The result is a view into `target`, so it must not outlive that text.
std::string_view linked_title(std::string_view target) {
    const std::string_view before = target.substr(0, target.find('#'));
    return trim_white_space(before).empty() ? target : before;
}

std::string link_target_key(std::string_view target) { return normalized_title(linked_title(target)); }

std::string folded_title_sql(std::string_view operand) {
    return fmt::format("{}({})", k_folded_title_function, operand);
}

std::string normalized_title_sql(std::string_view operand) {
    return fmt::format("{}({})", k_normalized_title_function, operand);
}

std::string link_target_key_sql(std::string_view operand) {
    return fmt::format("{}({})", k_link_target_key_function, operand);
}

std::array<std::string_view, 3> title_function_names() {
    return {k_folded_title_function, k_normalized_title_function, k_link_target_key_function};
}

Result<void> register_title_functions(sqlite3& db) {
    TRY(register_function(db, k_folded_title_function, title_key_function<folded_title>));
    TRY(register_function(db, k_normalized_title_function, title_key_function<normalized_title>));
    return register_function(db, k_link_target_key_function, title_key_function<link_target_key>);
}

std::string title_key_version() {
    UVersionInfo version{};
    u_getUnicodeVersion(version);
    return fmt::format("u{}_{}", version[0], version[1]);
}

}  // namespace halvo
