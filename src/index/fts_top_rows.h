// The best rows of a full-text table (`blocks_fts` unless named) for a query of OR-ed phrases by bm25, without scoring every
// matching row: rows are scored from the rarest phrases outwards, and the search stops widening
// once no row outside the scored ones can reach the score a caller has already filled its limit
// with. Scores equal those of FTS5's bm25() to the last bit (same inputs, same arithmetic).
//
// Use: start(), then repeat: widen() and walk row(i) best first, taking the rows the caller wants;
// when the caller has its limit, stop if excludes_better_than(last taken score); stop in any case
// when complete().
//
// Threads: uses the connection it is given, on the caller's thread; the caller serialises it and
// keeps it open. Wrap the whole use in one read transaction so every statement sees one state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "index/fts_row_counts.h"

struct sqlite3;

namespace halvo {

struct ScoredRow {
    int64_t rowid = 0;
    double score = 0;  // bm25: negative, lower is better
};

// The bm25 score FTS5 gives a row, from the same inputs: idf per phrase, the table's average row
// length, the row's token count and its instance count per phrase.
double bm25_row_score(const std::vector<double>& idf, double average_tokens, int64_t row_tokens,
                      const int64_t* phrase_instances);

// bm25's idf of a phrase found in `phrase_rows` of `rows` rows (at least 1e-6).
double bm25_idf(int64_t rows, int64_t phrase_rows);

class FtsTopRows {
public:
    // `tokens` are the query's phrases in the order of `expression` (the OR of them, quoted).
    // Nothing when the ranking cannot be done this way (no FTS5 API, or the phrases do not line up
    // with the expression): the caller ranks with bm25() itself. An empty candidate list when no row
    // matches. `cache_counts`: see halvo_bm25_counts. `table`: an FTS5 table of the schema, named
    // by the caller's code (never by outside input); its bm25 weighs every column 1.
    static Result<std::optional<FtsTopRows>> start(sqlite3& db, const std::vector<std::string>& tokens,
                                                   const std::string& expression, bool cache_counts,
                                                   std::string_view table = "blocks_fts");

    // Scores the rows of the next rarer-first set of phrases; row(i) then walks every row of that
    // set. A row's size is read when it is walked to, or passed on the way, and only when it can
    // still rank there. Error: SQLite's.
    Result<void> widen();
    // Every matching row has been scored.
    bool complete() const { return m_complete; }
    // The caller has filled its limit, the last row it took scoring `score`. True when every row
    // not yet scored scores strictly worse; otherwise the next widen() widens as far as needed to
    // make that so, and skips the rows that score worse.
    bool excludes_better_than(double score);

    // The i-th best scored row (ascending score, then rowid), i < row_count(). Error: a row's size
    // could not be read.
    Result<ScoredRow> row(size_t i);
    size_t row_count() const { return m_final.size() + m_scored.size() + m_unsized.size(); }

private:
    // A row of the last pass whose size is not read yet: the most it can score (a positive bm25
    // sum, from the least size its instances allow) and where its phrase counts are kept.
    struct UnsizedRow {
        int64_t rowid = 0;
        double most = 0;
        size_t counts_at = 0;
    };
    Result<void> settle_next();
    // Scores every matching row through the phrase walk (halvo_bm25_walk), leaving out those
    // below the floor. Error: SQLite's, or a walk that does not fit the query.
    Result<void> walk_every_row();
    // Keeps a scored row, or an unsized one with the most it can score.
    void keep_row(int64_t rowid, int64_t tokens, int64_t least_tokens, const int64_t* counts);

    FtsTopRows(sqlite3& db, std::vector<std::string> tokens, std::string expression, std::string_view table);
    Result<void> read_counts(bool cache_counts);
    std::string candidate_expression(size_t essential) const;
    // The most a row matching none of the first `essential` rarest phrases can add up to.
    double unscored_bound(size_t essential) const;
    size_t next_essential() const;

    sqlite3* m_db;
    std::string m_table;
    std::vector<std::string> m_tokens;
    std::string m_expression;
    std::vector<double> m_idf;
    std::vector<int64_t> m_phrase_rows;
    int64_t m_rows = 0;  // in the table
    double m_average_tokens = 0;
    std::vector<size_t> m_rarest_first;  // phrases that match any row
    size_t m_essential = 0;              // how many of m_rarest_first have been scored
    bool m_complete = false;
    double m_floor = 0;  // a bm25 sum (positive) that the limit's rows are known to reach; 0: none
    std::unique_ptr<FtsRowSizes> m_sizes;    // reads the sizes left to this side
    std::vector<ScoredRow> m_final;          // the best rows of the pass, in final order
    std::vector<ScoredRow> m_scored;         // the others with a score: a heap, best on top
    std::vector<UnsizedRow> m_unsized;       // a heap, highest `most` on top
    std::vector<int64_t> m_unsized_counts;   // per phrase, for each unsized row
};

}  // namespace halvo
