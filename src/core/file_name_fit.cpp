/*
 * Builds names within the byte limit by cutting the stem and keeping the suffix whole;
 * shorten_file_name makes the extension part of that suffix.
 */
#include "core/file_name_fit.h"

#include "core/utf8.h"

namespace halvo {

std::string fit_file_name(std::string_view stem, std::string_view suffix) {
    // A suffix that fills the limit alone leaves the stem uncut, as the subtraction would wrap or
    // give zero.
    if (stem.size() + suffix.size() > k_max_file_name_bytes && suffix.size() < k_max_file_name_bytes)
        stem = utf8_prefix(stem, k_max_file_name_bytes - suffix.size());
    std::string name(stem);
    name += suffix;
    return name;
}

std::string shorten_file_name(std::string_view name, std::string_view insert) {
    const size_t dot = name.rfind('.');
    // ".profile" has its dot at 0 and counts as all stem.
    const bool has_extension =
        dot != std::string_view::npos && dot > 0 && name.size() - dot <= k_max_kept_extension_bytes;
    const std::string_view stem = has_extension ? name.substr(0, dot) : name;
    const std::string_view extension = has_extension ? name.substr(dot) : std::string_view();
    std::string suffix(insert);
    suffix += extension;
    return fit_file_name(stem, suffix);
}

}  // namespace halvo
