/*
 * Turns free text into an FTS5 expression and returns the matching blocks, best first. The query
 * is cut into lower-case words, which are quoted and joined with OR, so a block needs just one of
 * them to match. With a positive limit the pruned ranking is tried first and its rows are then
 * looked up one by one; otherwise, or when the ranking declines, one SQL statement ranks
 * everything. Scores are bm25 values, where lower is better.
 */
#include "index/search_fts.h"

#include <algorithm>

#include <sqlite3.h>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include "core/unicode_classes.h"
#include "core/utf8.h"
#include "index/fts_top_rows.h"
#include "index/read_transaction.h"
#include "index/sqlite_connection.h"

namespace halvo {

namespace {

void append_utf8(std::string& out, UChar32 c) {
    char buffer[U8_MAX_LENGTH];
    int32_t length = 0;
    UBool error = false;
    U8_APPEND(buffer, length, U8_MAX_LENGTH, c, error);
    if (!error) out.append(buffer, static_cast<size_t>(length));
}

// The full lower-case mapping of one character taken alone (so no context rule applies).
void append_lowercase(std::string& out, char32_t c) {
    // One character above U+FFFF takes two UTF-16 units.
    UChar source[2];
    int32_t source_length = 0;
    UBool error = false;
    U16_APPEND(source, source_length, 2, static_cast<UChar32>(c), error);
    // Lower-casing can lengthen the text: U+0130 becomes i plus U+0307. The empty locale below
    // selects ICU's root rules, so the result does not vary with the system language.
    UChar lowered[8];
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = u_strToLower(lowered, 8, source, source_length, "", &status);
    if (error || U_FAILURE(status)) {
        append_utf8(out, static_cast<UChar32>(c));
        return;
    }
    for (int32_t i = 0; i < length;) {
        UChar32 unit;
        U16_NEXT(lowered, i, length, unit);
        append_utf8(out, unit);
    }
}

size_t scalar_count(std::string_view text) {
    size_t count = 0;
    for_each_scalar(text, [&](char32_t, std::string_view) { ++count; });
    return count;
}

// Everything that is not alphanumeric separates: 'Foo-bar 2' gives foo, bar and 2.
std::vector<std::string> split_tokens(std::string_view query) {
    std::vector<std::string> tokens;
    std::string current;
    for_each_scalar(query, [&](char32_t c, std::string_view) {
        if (is_unicode_alphanumeric(c)) {
            append_lowercase(current, c);
        } else if (!current.empty()) {
            tokens.push_back(std::move(current));
            current.clear();
        }
    });
    if (!current.empty()) tokens.push_back(std::move(current));
    return tokens;
}

// Length counts characters, not bytes, so a lone é is one although it takes two bytes in UTF-8.
std::vector<std::string> first_occurrences(const std::vector<std::string>& tokens, size_t min_length) {
    std::vector<std::string> kept;
    for (const auto& token : tokens) {
        if (scalar_count(token) < min_length) continue;
        if (std::find(kept.begin(), kept.end(), token) == kept.end()) kept.push_back(token);
    }
    return kept;
}

// Ranks every match and joins it before cutting; kept for the cases the pruned ranking does not
// cover (no limit, or phrases FTS5 splits in a way the ranking cannot line up with).
constexpr std::string_view k_fts_query =
    "SELECT b.id AS block_id, b.page_id, pb.content AS page_title, b.content, bm25(blocks_fts) AS score "
    "FROM blocks_fts fts JOIN blocks b ON fts.rowid=b.rowid JOIN blocks pb ON b.page_id=pb.id "
    "WHERE blocks_fts MATCH ?1 ORDER BY score LIMIT ?2";

constexpr std::string_view k_block_by_rowid =
    "SELECT b.id, b.page_id, pb.content, b.content FROM blocks b JOIN blocks pb ON b.page_id=pb.id "
    "WHERE b.rowid=?1";

// Tokens must be free of double quotes, which are not escaped here; split_tokens lets none
// through.
std::string quoted_or(const std::vector<std::string>& tokens) {
    std::string expression;
    for (const auto& token : tokens) {
        if (!expression.empty()) expression += " OR ";
        expression += '"';
        expression += token;
        expression += '"';
    }
    return expression;
}

Result<std::vector<SearchResult>> search_with_bm25(sqlite3& db, const std::string& expression, int64_t limit) {
    auto statement = TRY(prepare_statement(db, k_fts_query));
    TRY(statement.bind(1, expression));
    TRY(statement.bind(2, limit));
    return read_search_results(statement, "fts");
}

// The best rows of the ranking that have a block and a page row, up to `limit`, widening the ranked
// set until no row left out could rank among them.
Result<std::vector<SearchResult>> take_best_blocks(sqlite3& db, FtsTopRows& ranking, int64_t limit) {
    // Needs a limit above zero: the loop condition reads results.back() once results.size() equals
    // wanted.
    auto fetch = TRY(prepare_statement(db, k_block_by_rowid));
    const size_t wanted = static_cast<size_t>(limit);
    std::vector<SearchResult> results;
    do {
        TRY(ranking.widen());
        // Each round starts over from the best row of the widened set, so nothing is listed twice.
        // With limit 10 and two ranked rows lacking a page row, 8 hits remain and the set is
        // widened again.
        results.clear();
        for (size_t i = 0; i < ranking.row_count() && results.size() < wanted; ++i) {
            const ScoredRow row = TRY(ranking.row(i));
            // SQLite refuses to bind a statement that has been stepped and not reset.
            fetch.reset();
            TRY(fetch.bind(1, row.rowid));
            if (!TRY(fetch.step())) continue;  // no block, or no page row
            SearchResult hit;
            hit.blockId = TRY(fetch.text(0));
            hit.pageId = TRY(fetch.text(1));
            hit.pageTitle = TRY(fetch.text(2));
            hit.content = TRY(fetch.text(3));
            hit.score = row.score;
            hit.matchType = "fts";
            results.push_back(std::move(hit));
        }
    } while (!ranking.complete() && !(results.size() == wanted && ranking.excludes_better_than(results.back().score)));
    return results;
}

}  // namespace

// ordered_json writes the keys in the order they are assigned here.
nlohmann::ordered_json to_json(const SearchResult& result) {
    nlohmann::ordered_json out;
    out["blockId"] = result.blockId;
    out["pageId"] = result.pageId;
    out["pageTitle"] = result.pageTitle;
    out["content"] = result.content;
    out["score"] = result.score;
    out["matchType"] = result.matchType;
    return out;
}

std::vector<std::string> fts_query_tokens(std::string_view query) {
    auto tokens = split_tokens(query);
    auto kept = first_occurrences(tokens, 2);
    // One-character words count only when there is nothing longer: 'a plan' searches for plan,
    // while 'C' still searches for c.
    if (kept.empty()) kept = first_occurrences(tokens, 0);
    return kept;
}

// No value means the query held no letter or digit, as in '--'; an empty MATCH expression would be
// a syntax error.
std::optional<std::string> build_fts_query(std::string_view query) {
    auto tokens = fts_query_tokens(query);
    if (tokens.empty()) return std::nullopt;
    return quoted_or(tokens);
}

Result<std::vector<SearchResult>> search_blocks_fts(sqlite3& db, std::string_view query, int64_t limit) {
    const auto tokens = fts_query_tokens(query);
    if (tokens.empty()) return std::vector<SearchResult>{};
    const std::string expression = quoted_or(tokens);
    // SQLite reads a negative LIMIT as no limit and 0 as no rows.
    if (limit <= 0) return search_with_bm25(db, expression, limit);

    // Ranking and row lookups are separate statements, so they need one view of the database. An
    // error return below leaves the rollback to the destructor.
    ReadTransaction transaction(db);
    const bool own_transaction = TRY(transaction.begin_unless_open());
    auto ranking = TRY(FtsTopRows::start(db, tokens, expression, own_transaction));
    // An empty ranking is no error; it hands the query to the full bm25 statement.
    auto results = ranking ? TRY(take_best_blocks(db, *ranking, limit)) : TRY(search_with_bm25(db, expression, limit));
    TRY(transaction.finish());
    return results;
}

// The statement must yield block id, page id, page title, content and score in that order, with
// its parameters already bound.
Result<std::vector<SearchResult>> read_search_results(Statement& statement, std::string_view match_type) {
    std::vector<SearchResult> results;
    while (TRY(statement.step())) {
        SearchResult hit;
        hit.blockId = TRY(statement.text(0));
        hit.pageId = TRY(statement.text(1));
        hit.pageTitle = TRY(statement.text(2));
        hit.content = TRY(statement.text(3));
        hit.score = TRY(statement.real(4));
        hit.matchType = std::string(match_type);
        results.push_back(std::move(hit));
    }
    return results;
}

std::string collapse_whitespace(std::string_view text) {
    std::string out;
    bool pending_blank = false;
    for_each_scalar(text, [&](char32_t c, std::string_view bytes) {
        if (u_isUWhiteSpace(static_cast<UChar32>(c))) {
            // Blanks before the first character are dropped here, and trailing ones are never
            // written because a space waits for the next character: ' a  b ' becomes 'a b'.
            pending_blank = !out.empty();
            return;
        }
        if (pending_blank) out += ' ';
        pending_blank = false;
        out += bytes;
    });
    return out;
}

}  // namespace halvo
