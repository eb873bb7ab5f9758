// Wraps PCRE2 so that matches come back as byte offsets into the caller's text. find runs the
// matching; find_all repeats it from a moving position, and both replace_all forms build on
// find_all, the text form by passing a lambda to the callback form. A RegexMatch only views its
// subject, so the subject must outlive it. The code unit width has to be defined before pcre2.h is
// included, because that header picks its function names by it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/regex.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <pcre2.h>

#include <fmt/format.h>

namespace halvo {

std::string_view RegexMatch::group(size_t i) const {
    if (!has_group(i)) return {};
    return subject.substr(groups[i]->first, groups[i]->second - groups[i]->first);
}

Result<Regex> Regex::compile(std::string_view pattern, unsigned flags) {
    // Without PCRE2_MATCH_INVALID_UTF, a subject with a broken byte sequence would make
    // pcre2_match return an error, which find would report as no match.
    uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
    if (flags & CaseInsensitive) options |= PCRE2_CASELESS;
    if (flags & Multiline) options |= PCRE2_MULTILINE;
    if (flags & DotAll) options |= PCRE2_DOTALL;
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                                     &error_code, &error_offset, nullptr);
    if (!code) {
        PCRE2_UCHAR buffer[256];
        pcre2_get_error_message(error_code, buffer, sizeof buffer);
        return Error(fmt::format("invalid regex {}: {} at offset {}", pattern, reinterpret_cast<char*>(buffer),
                                 size_t(error_offset)));
    }
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // optional speed-up; matching works without it
    // Copies of a Regex share this one compiled code, and the last owner frees it.
    return Regex(std::shared_ptr<pcre2_code>(code, pcre2_code_free));
}

Regex Regex::must(std::string_view pattern, unsigned flags) {
    auto r = compile(pattern, flags);
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().message().c_str());
        std::abort();
    }
    // Fixed patterns live in statics that exit() destroys while worker threads may still match
    // them, so their compiled code is kept for the whole process (held here, never freed).
    static std::mutex kept_lock;
    static auto* const kept = new std::vector<std::shared_ptr<pcre2_code>>();
    // Statics in different functions may be initialised by several threads at once, so the shared
    // list needs the lock.
    std::lock_guard lock(kept_lock);
    kept->push_back(r.value().m_code);
    return r.release_value();
}

namespace {

struct MatchData {
    pcre2_match_data* data;
    explicit MatchData(const pcre2_code* code) : data(pcre2_match_data_create_from_pattern(code, nullptr)) {}
    ~MatchData() { pcre2_match_data_free(data); }
};

}  // namespace

std::optional<RegexMatch> Regex::find(std::string_view subject, size_t from) const {
    // An offset equal to the size is allowed, so a pattern that matches empty text can still match
    // at the very end.
    if (from > subject.size()) return std::nullopt;
    MatchData md(m_code.get());
    // The whole subject is passed with an offset instead of a shortened view, so lookbehind and
    // anchors see the text before it and the offsets stay relative to the full subject.
    int rc = pcre2_match(m_code.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), from, 0,
                         md.data, nullptr);
    // Negative codes cover real matching errors as well as no match; callers get nullopt for both.
    if (rc < 0) return std::nullopt;
    // The count comes from the pattern, not from rc, so groups has an entry even for trailing
    // groups that took no part.
    uint32_t count = pcre2_get_ovector_count(md.data);
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.data);
    RegexMatch m{subject, {}};
    m.groups.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        if (ov[2 * i] == PCRE2_UNSET) continue;
        m.groups[i] = std::make_pair(size_t(ov[2 * i]), size_t(ov[2 * i + 1]));
    }
    return m;
}

namespace {

// Steps over UTF-8 continuation bytes: from 0 in "é" (C3 A9) it returns 2. At the end of the text
// it returns size + 1, which ends the loop in find_all.
size_t next_char_boundary(std::string_view s, size_t pos) {
    ++pos;
    while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
    return pos;
}

}  // namespace

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
    std::vector<RegexMatch> out;
    size_t pos = 0;
    while (pos <= subject.size()) {
        auto m = find(subject, pos);
        if (!m) break;
        // After an empty match the position must move on, or find would return the same match
        // forever.
        pos = m->end() == m->start() ? next_char_boundary(subject, m->end()) : m->end();
        out.push_back(std::move(*m));
    }
    return out;
}

std::string Regex::replace_all(std::string_view subject,
                               const std::function<std::string(const RegexMatch&)>& replacer) const {
    std::string out;
    size_t copied = 0;
    for (const auto& m : find_all(subject)) {
        out.append(subject.substr(copied, m.start() - copied));
        out += replacer(m);
        copied = m.end();
    }
    out.append(subject.substr(copied));
    return out;
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
    return replace_all(subject, [&](const RegexMatch& m) {
        std::string out;
        for (size_t i = 0; i < replacement.size(); ++i) {
            char c = replacement[i];
            // Only one digit is read, so "$12" means group 1 followed by a literal 2. "$0" inserts
            // the whole match, and a "$" without a digit after it is copied as it is.
            if (c == '$' && i + 1 < replacement.size() && replacement[i + 1] >= '0' && replacement[i + 1] <= '9') {
                out += m.group(size_t(replacement[i + 1] - '0'));
                ++i;
            } else {
                out += c;
            }
        }
        return out;
    });
}

}  // namespace halvo
