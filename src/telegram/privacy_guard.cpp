/*
 * Decides by word lists and patterns which chat texts are private, masks them, and answers
 * questions about where a note was saved without an AI run. Messages and turns are first
 * normalised to lower-case words with blanks around them, and the term tables are searched in that
 * form. Request checks combine several weak signs, some taken from recent turns. Save answers are
 * read back from earlier replies, newest first, and then from the summary.
 */
#include "telegram/privacy_guard.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <span>

#include "core/regex.h"
#include "core/text_trim.h"
#include "core/unicode_classes.h"
#include "core/utf8.h"

namespace halvo {

namespace {

using Table = std::span<const std::string_view>;

// Terms that hide a whole text. The list is narrower than SECRET_TERMS: a text that merely
// mentions "token" or "credential" keeps its wording, though a request with either word counts as
// sensitive. Entries must be written as normalize_for_matching leaves text: lower case, no
// punctuation, single blanks.
constexpr std::string_view REDACTION_SECRET_TERMS[] = {"password",        "passcode",       " pin ",         "api key",
                                          "apikey",          "private key",    "ssh key",       "seed phrase",
                                          "recovery code",   "recovery phrase", "session cookie", "auth token"};
// "what s" is what "what's" becomes once its apostrophe has turned into a blank.
constexpr std::string_view REQUEST_PHRASES[] = {"what is", "what s",  "tell me", "give me", "show me",
                                   "share",   "send me", "find",    "lookup",  "look up"};
// Blanks around an entry make it match whole words only: " pin " is not found in "spinning", while
// "password" is also found in "passwords".
constexpr std::string_view SECRET_TERMS[] = {" secret ",      " secrets ",       "password", "passcode", " pin ",
                                "token",         "api key",         "apikey",   "credential", "credentials",
                                "private key",   "ssh key",         "seed phrase", "recovery code", "recovery phrase",
                                "otp",           "2fa",             "session cookie", "auth token"};
constexpr std::string_view IDENTITY_TERMS[] = {"social security", " ssn ",           "date of birth", "birthdate",
                                  " dob ",           "passport number", "driver license"};
constexpr std::string_view CONTACT_DETAIL_TERMS[] = {"email",       "email address", "electronic mail", "mail address",
                                        "phone",       "phone number",  "mobile",          "mobile number",
                                        "cell",        "cell number",   "contact info",    "contact information",
                                        "home address", "area code"};
constexpr std::string_view CONTACT_VERBS[] = {"get a hold", "get ahold", "reach", "call", "text", "contact"};
// Personal first names are left out: a fixed list of names would guard some people and not others.
constexpr std::string_view OWNERSHIP_WORDS[] = {" my ",   " mine ",    " his ",      " her ",     " their ", " your ",
                                   " owner ", " creator ", " personal ", " private ", " me "};
constexpr std::string_view SHORT_PRONOUNS[] = {" my ", " mine ", " me ", " his ", " her ", " hers ", " their ", " theirs "};
constexpr std::string_view RECENT_CONTACT_TERMS[] = {"email",       "electronic mail",     "mail address", "phone",
                                        "phone number", "mobile",             "cell",         "contact info",
                                        "contact information", "area code",   "get a hold",   "get ahold",
                                        "reach",       "call",                "text",         "contact"};
constexpr std::string_view SAVE_QUESTION_WORDS[] = {"what",    "where",   "which",     "name",       "path",
                                       "file",    "note",    "created",   "saved",      "updated",
                                       "just save", "just saved", "just create", "just created"};
// With blanks on both sides " save " does not match "saved", so each form needs an entry of its
// own.
constexpr std::string_view SAVE_ACTION_WORDS[] = {" saved ", " save ", " created ", " create ", " updated ",
                                     " update ", " note ", " file ",    " path "};
constexpr std::string_view SAVE_QUESTION_PHRASES[] = {" what ", " where ", " which ", " name ", " did you ", " you just "};

constexpr size_t k_recent_turns_checked = 4;
// An exclusive limit: four words are still a short follow-up, five are not.
constexpr size_t k_short_follow_up_words = 5;

const Regex& EMAIL_PATTERN() {
    static const Regex pattern = Regex::must(R"re((?i)\b[a-z0-9._%+\-]+@[a-z0-9.\-]+\.[a-z]{2,}\b)re");
    return pattern;
}
// A digit, at least seven digits or separators, and a digit: nine characters or more.
// "555-123-4567" matches with its twelve, and a leading "+" is taken along.
const Regex& PHONE_PATTERN() {
    static const Regex pattern = Regex::must(R"re((?:\+?\d[\d\-\(\)\.\s]{7,}\d))re");
    return pattern;
}
// Knows only a-z, so it must be given lower-cased text, and text that still has its apostrophes,
// which normalising removes. Both the straight and the typographic apostrophe count.
const Regex& POSSESSIVE_PATTERN() {
    static const Regex pattern = Regex::must("\\b[a-z][a-z\\-]*['\u2019]s\\b");
    return pattern;
}

bool contains_any(std::string_view normalised, Table table) {
    for (auto entry : table)
        if (normalised.find(entry) != std::string_view::npos) return true;
    return false;
}

// The root locale keeps the result independent of the system's language; under Turkish rules "I"
// would not become "i" and the ASCII terms would be missed.
std::string lower_case(std::string_view text) {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

// The text's white-space-separated words.
std::vector<std::string_view> words_of(std::string_view text) {
    std::vector<std::string_view> words;
    while (true) {
        while (size_t n = white_space_prefix(text)) text.remove_prefix(n);
        if (text.empty()) return words;
        size_t end = 0;
        while (end < text.size() && !white_space_prefix(text.substr(end))) ++end;
        words.push_back(text.substr(0, end));
        text.remove_prefix(end);
    }
}

// Lines end at "\n"; a "\r" before it belongs to the break; a final "\n" starts no line.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return lines;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Removes whole runs, so a text of backticks alone becomes empty. Blanks outside the backticks
// would hide them, which is why callers trim white space first.
std::string_view trim_backticks(std::string_view text) {
    while (text.starts_with('`')) text.remove_prefix(1);
    while (text.ends_with('`')) text.remove_suffix(1);
    return text;
}

}  // namespace

// Turns "What's my PIN?" into " what s my pin ". Every word has a blank on each side, even the
// first and last, so a table entry with blanks finds whole words anywhere. A text without letters
// or digits gives two blanks.
std::string normalize_for_matching(std::string_view text) {
    std::string spaced = " ";
    for_each_scalar(text, [&](char32_t c, std::string_view bytes) {
        if (is_unicode_alphanumeric(c))
            spaced += lower_case(bytes);
        else
            spaced += ' ';
    });
    std::string out = " ";
    for (auto word : words_of(spaced)) {
        out += word;
        out += ' ';
    }
    if (out.size() == 1) out += ' ';
    return out;
}

// Addresses and numbers are replaced where they stand. A secret term shows that a secret may be
// near but not where its value is, so then nothing of the text is kept.
std::string redact_sensitive_text(std::string_view text) {
    std::string out = EMAIL_PATTERN().replace_all(text, [](const RegexMatch&) { return std::string(k_redacted_email); });
    out = PHONE_PATTERN().replace_all(out, [](const RegexMatch&) { return std::string(k_redacted_phone); });
    if (contains_any(normalize_for_matching(out), REDACTION_SECRET_TERMS)) return std::string(k_redacted_sensitive_content);
    return out;
}

// A secret term is enough by itself; the other signs need a question or a second sign. "What's my
// address?" is sensitive because it asks, names an address and has an owner, while "What is the
// address of the venue?" has no owner and passes.
bool is_sensitive_request(std::string_view message, const std::vector<TelegramConversationTurn>& recent_turns) {
    const std::string norm = normalize_for_matching(message);
    const std::string lower = lower_case(message);
    const bool asks = trim_white_space(message).ends_with('?') || contains_any(norm, REQUEST_PHRASES);
    const bool secret = contains_any(norm, SECRET_TERMS);
    const bool identity = asks && contains_any(norm, IDENTITY_TERMS);
    const bool contact_detail = asks && contains_any(norm, CONTACT_DETAIL_TERMS);
    // The pattern gets the lower-cased message and not the normalised one, where "anna's" would
    // already be "anna s".
    const bool owned = contains_any(norm, OWNERSHIP_WORDS) || POSSESSIVE_PATTERN().is_match(lower);
    const bool contact_of_someone =
        asks && (contains_any(norm, CONTACT_VERBS) || norm.find(" number ") != std::string::npos) && owned;
    const bool address_of_someone = asks && norm.find(" address ") != std::string::npos && owned;
    // A follow-up such as "And hers?" names no contact detail itself. It counts only when one of
    // the last four turns, from either side, spoke of contact details.
    const bool short_follow_up = words_of(message).size() < k_short_follow_up_words && contains_any(norm, SHORT_PRONOUNS);
    bool recent_contact = false;
    size_t checked = 0;
    for (auto turn = recent_turns.rbegin(); turn != recent_turns.rend() && checked < k_recent_turns_checked; ++turn, ++checked)
        if (contains_any(normalize_for_matching(turn->content), RECENT_CONTACT_TERMS)) recent_contact = true;
    return secret || identity || contact_detail || contact_of_someone || address_of_someone ||
           (short_follow_up && recent_contact);
}

// All three tables must match, as in "What file did you just save?"; otherwise the message is not
// taken for a save question. None is also the result when no earlier reply holds a path.
std::optional<std::string> answer_save_question(std::string_view message,
                                                const std::vector<TelegramConversationTurn>& recent_turns,
                                                std::string_view redacted_summary) {
    const std::string norm = normalize_for_matching(message);
    if (!contains_any(norm, SAVE_QUESTION_WORDS) || !contains_any(norm, SAVE_ACTION_WORDS) ||
        !contains_any(norm, SAVE_QUESTION_PHRASES))
        return std::nullopt;
    // The newest assistant turn that names a path wins, and older ones are not merged into the
    // answer.
    for (auto turn = recent_turns.rbegin(); turn != recent_turns.rend(); ++turn) {
        if (turn->role != "assistant") continue;
        auto paths = extract_saved_paths(turn->content);
        if (!paths.empty()) return format_saved_paths_reply(paths);
    }
    // Cutting at the speaker label puts a reply's first words at the start of a piece. Left in
    // place, "Assistant: Saved to:" would not be recognised as a header line.
    constexpr std::string_view k_separator = "Assistant:";
    std::vector<std::string_view> pieces;
    std::string_view rest = redacted_summary;
    for (size_t at = rest.find(k_separator); at != std::string_view::npos; at = rest.find(k_separator)) {
        pieces.push_back(rest.substr(0, at));
        rest.remove_prefix(at + k_separator.size());
    }
    pieces.push_back(rest);
    // Later entries stand at the end of the summary, so the pieces are read backwards.
    for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) {
        auto paths = extract_saved_paths(*piece);
        if (!paths.empty()) return format_saved_paths_reply(paths);
    }
    return std::nullopt;
}

// Skips everything up to a header, then collects paths until the list ends. "Saved to:", an empty
// line, "- `a.md`", "- a.md" and "...and 2 more" give "a.md" once.
std::vector<std::string> extract_saved_paths(std::string_view text) {
    constexpr std::string_view k_header = "saved to:";
    constexpr std::string_view k_inline_header = "Saved to:";
    std::vector<std::string> paths;
    bool in_list = false;
    for (auto raw_line : lines_of(text)) {
        std::string_view line = trim_white_space(raw_line);
        if (!in_list) {
            if (equals_ignoring_ascii_case(line, k_header)) {
                in_list = true;
            } else if (line.starts_with(k_inline_header)) {
                // A path on the header's own line is taken as it stands, without the ".md" test,
                // and the lines below are still read as a list.
                std::string_view rest = trim_backticks(trim_white_space(line.substr(k_inline_header.size())));
                if (!rest.empty()) paths.emplace_back(rest);
                in_list = true;
            }
            continue;
        }
        if (line.empty() || equals_ignoring_ascii_case(line, "updated:")) {
            // An empty line or "updated:" ends the list only once a path was found. Before that it
            // is passed over, so a gap after the header does no harm and paths under "updated:"
            // are still collected.
            if (!paths.empty()) break;
            continue;
        }
        if (line.starts_with("...and ")) break;
        if (line.starts_with("- ")) line.remove_prefix(2);
        std::string_view path = trim_backticks(trim_white_space(line));
        // Other lines within the list are ignored without ending it.
        bool named = utf8_char_count(path) >= 3 && path.ends_with(".md");
        if (named && std::find(paths.begin(), paths.end(), path) == paths.end()) paths.emplace_back(path);
    }
    return paths;
}

// Expects at least one path, which answer_save_question checks before each call.
std::string format_saved_paths_reply(const std::vector<std::string>& paths) {
    if (paths.size() == 1) return "I saved it to " + paths.front() + ".";
    std::string out = "I saved it to:";
    for (const auto& path : paths) out += "\n- " + path;
    return out;
}

}  // namespace halvo
