// The best rows of a full-text table (`blocks_fts` unless named) for a query of OR-ed phrases by bm25, without scoring every
// matching row: rows are scored from the rarest phrases outwards, and the search stops widening
// once no row outside the scored ones can reach the score a caller has already filled its limit
// with. Scores equal those of FTS5's bm25() to the last bit (same inputs, same arithmetic).
//
// Use: start(), then repeat: widen() and walk row(i) best first, taking the rows the caller wants;
// when the caller has its limit, stop if excludes_better_than(last taken score); stop in any case
// when complete().
//
// With RowScores::OrderOnly, phrases in half the rows or more (their idf is bm25's floor, so they
// add almost nothing) are left out of the passes that score only some rows; a row's score is then
// known between two bounds, and its exact instance counts are looked up only when those bounds
// cannot order it. The rows and their order stay those of bm25(); a returned score may be a bound.
//
// In a read transaction the caller began itself (`cache_counts`), phrases are read from the table's
// stored index where they can be, which costs far less per row than FTS5's cursor; then a query
// whose rarest phrase is in half the rows or more scores every row in one walk.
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
#include "index/sqlite_statement.h"

struct sqlite3;

namespace halvo {

struct ScoredRow {
    int64_t rowid = 0;
    double score = 0;  // bm25: negative, lower is better
};

// What the caller reads of the ranking. Exact: every row's bm25 score to the last bit. OrderOnly:
// the rows and their order; a row's score may be a bound no better than its own.
enum class RowScores { Exact, OrderOnly };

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
    // by the caller's code (never by outside input); its bm25 weighs every column 1. `scores`: what
    // the caller reads of each row.
    static Result<std::optional<FtsTopRows>> start(sqlite3& db, const std::vector<std::string>& tokens,
                                                   const std::string& expression, bool cache_counts,
                                                   std::string_view table = "blocks_fts",
                                                   RowScores scores = RowScores::Exact);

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
    // or instances could not be read.
    Result<ScoredRow> row(size_t i);
    size_t row_count() const { return m_final.size() + m_scored.size() + m_pending.size(); }

private:
    // A row of the last pass whose score is not known yet, because its size is not read or some
    // phrases were left out of its counts (then all rows of the pass lack them): the most it can
    // score (a positive bm25 sum), and which of the kept phrase counts are its. Kept small: a pass
    // over common words keeps one for most rows of the table.
    struct PendingRow {
        int64_t rowid = 0;
        double most = 0;
        uint32_t counts_row = 0;  // its counts start at counts_row * phrases in m_pending_counts
        int32_t tokens = -1;      // the row's size, -1 when not read
    };
    int64_t* counts_of(const PendingRow& row) { return m_pending_counts.data() + size_t(row.counts_row) * m_tokens.size(); }
    // The least a row whose size is read can score: its sum over the phrases counted.
    double least_of(const PendingRow& row) {
        return -bm25_row_score(m_idf, m_average_tokens, row.tokens, counts_of(row));
    }
    Result<void> settle_next();
    // Reads what `row` lacks (its size, then every phrase's instances) and keeps it again.
    Result<void> complete_row(PendingRow row);
    // The instances of the phrases left out of the pass in one row, looked up by rowid, into
    // `counts` (per phrase of the query). Error: SQLite's.
    Result<void> look_up_left_out(int64_t rowid, int64_t* counts);
    // Scores every matching row through the phrase walk (halvo_bm25_walk), leaving out those
    // below the floor; `stored_index`: the walk may read phrases from the table's stored index.
    // Error: SQLite's, or a walk that does not fit the query.
    Result<void> walk_every_row(bool stored_index);
    // The query's tokens separated by blanks.
    std::string token_names() const;
    // Keeps a scored row, or a pending one with the least and most it can score. `partial`: the
    // counts lack the phrases left out of the pass.
    void keep_row(int64_t rowid, int64_t tokens, int64_t least_tokens, const int64_t* counts, bool partial);
    void push_pending(const PendingRow& row);

    FtsTopRows(sqlite3& db, std::vector<std::string> tokens, std::string expression, std::string_view table,
               RowScores scores);
    Result<void> read_counts(bool cache_counts);
    // The rows matching one of the first `essential` rarest phrases, with the phrases in `counted`.
    std::string candidate_expression(size_t essential, const std::vector<size_t>& counted) const;
    // The phrases a pass over the first `essential` rarest phrases counts, in query order; the others
    // add at most m_left_out_bound to a row.
    std::vector<size_t> counted_phrases(size_t essential);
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
    RowScores m_scores;
    bool m_read_stored_index = false;  // in a read transaction with no uncommitted change
    std::vector<size_t> m_left_out;  // the phrases the last pass left out
    double m_left_out_bound = 0;     // the most they add to a row
    std::optional<Statement> m_lookup;  // their instances in one row, prepared when first needed
    bool m_lookup_bound = false;        // m_lookup holds the last pass's phrases
    std::vector<ScoredRow> m_final;          // the best rows of the pass, in final order
    std::vector<ScoredRow> m_scored;         // the others with a score: a heap, best on top
    std::vector<PendingRow> m_pending;       // a heap, highest `most` on top
    std::vector<int64_t> m_pending_counts;   // per phrase, for each pending row
};

}  // namespace halvo
