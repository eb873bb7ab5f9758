// The terms of a question as retrieval sees them: the words split out and sorted into content
// terms (the high-signal ones a passage must contain), domain words, control words and dropped
// words.
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halvo {

struct QueryTermClasses {
    std::vector<std::string> raw_terms;      // every piece, in order
    std::vector<std::string> content_terms;  // first occurrences of the words left over
    std::vector<std::string> domain_terms;   // task and attachment words
    std::vector<std::string> control_terms;  // "find", "show", "what", ...
    std::vector<std::string> dropped_terms;  // short, all-digit, stop words, repeated content words

    bool operator==(const QueryTermClasses&) const = default;
};

// The runs of Unicode alphanumeric characters (Alphabetic or a number category), each
// lower-cased in ASCII only; repeats kept.
std::vector<std::string> split_query_terms(std::string_view text);

// Each piece classified in this order: fewer than 3 characters or digits 0-9 only -> dropped;
// control word; task or attachment word -> domain; stop word -> dropped; else content (a repeat of
// an earlier content term -> dropped).
QueryTermClasses query_term_classes(std::string_view text);

}  // namespace halvo
