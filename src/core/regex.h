// Regular expressions on PCRE2 in UTF mode with Unicode properties (\s, \d, \w follow Unicode).
// Subjects that are not valid UTF-8 are matched, never refused.
//
// A compiled Regex is immutable and may be used by many threads at once; each call makes its own
// match data. Compile patterns once (function-local statics) and share them.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

struct pcre2_real_code_8;

namespace halvo {

struct RegexMatch {
    std::string_view subject;
    // Group 0 is the whole match; a group that did not take part is nullopt.
    std::vector<std::optional<std::pair<size_t, size_t>>> groups;

    size_t start() const { return groups[0]->first; }
    size_t end() const { return groups[0]->second; }
    std::string_view text() const { return group(0); }
    // The group's text, or empty when it did not take part (or does not exist).
    std::string_view group(size_t i) const;
    bool has_group(size_t i) const { return i < groups.size() && groups[i].has_value(); }
};

class Regex {
public:
    enum Flags : unsigned { None = 0, CaseInsensitive = 1, Multiline = 2, DotAll = 4 };

    // Errors: "invalid regex {pattern}: {reason} at offset {n}".
    static Result<Regex> compile(std::string_view pattern, unsigned flags = None);
    // For patterns fixed in the source: aborts on a bad pattern. The compiled code lives until the
    // process ends, so a static copy destroyed by exit() never pulls it from under another thread.
    static Regex must(std::string_view pattern, unsigned flags = None);

    bool is_match(std::string_view subject) const { return find(subject).has_value(); }
    // First match starting at or after byte offset `from`.
    std::optional<RegexMatch> find(std::string_view subject, size_t from = 0) const;
    // Every non-overlapping match, left to right (an empty match advances one character).
    std::vector<RegexMatch> find_all(std::string_view subject) const;
    // Replaces every non-overlapping match with what `replacer` returns.
    std::string replace_all(std::string_view subject,
                            const std::function<std::string(const RegexMatch&)>& replacer) const;
    // Replaces every match with `replacement`, where "$1".."$9" stand for groups.
    std::string replace_all(std::string_view subject, std::string_view replacement) const;

private:
    explicit Regex(std::shared_ptr<pcre2_real_code_8> code) : m_code(std::move(code)) {}
    std::shared_ptr<pcre2_real_code_8> m_code;
};

}  // namespace halvo
