/*
 * Splits text into lower-cased words and puts each into exactly one class, besides recording it in
 * the raw list. The tests run as a chain from cheap length and digit checks through three sorted
 * word lists, and a word that passes them all is content. Because the lists overlap, the order of
 * the tests decides the class.
 */
#include "runs/query_terms.h"

#include <algorithm>
#include <array>

#include <unicode/uchar.h>

#include "core/unicode_classes.h"
#include "core/utf8.h"
#include "runs/run_helpers.h"

namespace halvo {

namespace {

// Each list is sorted, for binary search.
constexpr std::array<std::string_view, 17> k_control_words = {
    "can",  "could", "find", "how",   "list",  "look", "please", "search", "show",
    "tell", "what",  "when", "where", "which", "who",  "why",    "would"};
// Must stay in byte order: binary_search on an unsorted list misses words without any error, and
// they would pass on to the later tests.
constexpr std::array<std::string_view, 36> k_domain_words = {
    "attachment", "attachments", "book",     "books",     "complete",   "completed",   "document", "documents",
    "done",       "due",         "ebook",    "ebooks",    "image",      "images",      "imported", "open",
    "overdue",    "pdf",         "pdfs",     "pending",   "photo",      "photos",      "picture",  "pictures",
    "receipt",    "receipts",    "reminder", "reminders", "screenshot", "screenshots", "source",   "sources",
    "task",       "tasks",       "todo",     "todos"};
// Several entries, such as "can" and "what", are also control words; query_term_classes tests
// those first, so they end as control terms.
constexpr std::array<std::string_view, 56> k_stop_words = {
    "a",    "about", "again", "all",   "also",  "am",     "an",     "and",  "any",  "are",  "as",    "at",
    "be",   "but",   "by",    "can",   "change", "could", "do",     "does", "doing", "for", "from",  "had",
    "has",  "have",  "how",   "i",     "if",    "in",     "into",   "is",   "it",   "me",   "my",    "of",
    "on",   "or",    "please", "should", "so",  "that",   "the",    "their", "this", "to",  "was",   "we",
    "what", "when",  "where", "who",   "why",   "with",   "would",  "you"};

template <size_t N>
bool listed(const std::array<std::string_view, N>& words, std::string_view term) {
    return std::binary_search(words.begin(), words.end(), term);
}

// True for an empty term, though split_query_terms never produces one. "2024" matches; "mp3" does
// not.
bool ascii_digits_only(std::string_view term) {
    return std::all_of(term.begin(), term.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::vector<std::string> split_query_terms(std::string_view text) {
    std::vector<std::string> pieces;
    std::string piece;
    for_each_scalar(text, [&](char32_t c, std::string_view bytes) {
        if (is_unicode_alphanumeric(c)) {
            piece += bytes;
        } else if (!piece.empty()) {
            // Any other character ends a piece, so "what's" becomes "what" and "s". Runs of
            // separators add nothing, because the piece is then empty.
            pieces.push_back(ascii_lower(piece));
            piece.clear();
        }
    });
    // Text that ends in a word has no separator to flush it.
    if (!piece.empty()) pieces.push_back(ascii_lower(piece));
    return pieces;
}

QueryTermClasses query_term_classes(std::string_view text) {
    QueryTermClasses classes;
    for (auto& term : split_query_terms(text)) {
        // Copied before the branches below move the term away.
        classes.raw_terms.push_back(term);
        // Counts characters, not bytes, so "né" is too short although it takes three bytes.
        if (utf8_char_count(term) < 3 || ascii_digits_only(term)) {
            classes.dropped_terms.push_back(std::move(term));
        } else if (listed(k_control_words, term)) {
            classes.control_terms.push_back(std::move(term));
        } else if (listed(k_domain_words, term)) {
            // Only content terms are checked for repeats; repeated domain or control words stay.
            // "Find the tax invoice, tax 2024" gives control "find", content "tax" and "invoice",
            // and dropped "the", "tax" and "2024".
            classes.domain_terms.push_back(std::move(term));
        } else if (listed(k_stop_words, term) ||
                   std::find(classes.content_terms.begin(), classes.content_terms.end(), term) != classes.content_terms.end()) {
            classes.dropped_terms.push_back(std::move(term));
        } else {
            classes.content_terms.push_back(std::move(term));
        }
    }
    return classes;
}

}  // namespace halvo
