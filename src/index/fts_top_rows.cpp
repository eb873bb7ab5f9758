#include "index/fts_top_rows.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include <fmt/format.h>
#include <sqlite3.h>

#include "index/fts_bm25_functions.h"
#include "index/sqlite_connection.h"

namespace halvo {

namespace {

// bm25's constants, as FTS5 has them.
constexpr double k_k1 = 1.2;
constexpr double k_b = 0.75;

// Margin for rounding in the bound test: a row's computed score may differ from the exact sum by
// a few units in the last place.
constexpr double k_bound_margin = 1e-9;

std::string counts_query(std::string_view table) {
    return fmt::format("SELECT halvo_bm25_counts({0}, ?2, ?3, '{0}') FROM {0} WHERE {0} MATCH ?1 LIMIT 1", table);
}
std::string walk_query(std::string_view table) {
    return fmt::format("SELECT halvo_bm25_walk({0}, '{0}', ?2) FROM {0} WHERE {0} MATCH ?1 LIMIT 1", table);
}
std::string rows_query(std::string_view table) {
    return fmt::format("SELECT rowid, halvo_bm25_row({0}, ?2, ?3, ?4, '{0}') FROM {0} WHERE {0} MATCH ?1", table);
}
std::string lookup_query(std::string_view table) {
    return fmt::format("SELECT halvo_bm25_row({0}, 0, ?3) FROM {0} WHERE {0} MATCH ?1 AND rowid = ?2", table);
}

bool better(const ScoredRow& a, const ScoredRow& b) {
    return a.score < b.score || (a.score == b.score && a.rowid < b.rowid);
}
// Heap orders: the best scored row, and the pending row that could score most, on top.
bool worse(const ScoredRow& a, const ScoredRow& b) { return better(b, a); }
constexpr auto most_first = [](const auto& a, const auto& b) { return a.most < b.most; };

std::string quoted_or(const std::vector<std::string>& tokens, const std::vector<size_t>& which, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        if (i) out += " OR ";
        out += '"';
        out += tokens[which[i]];
        out += '"';
    }
    return out;
}

}  // namespace

// The arithmetic follows FTS5's bm25() term for term, in the same order, so the doubles agree.
double bm25_row_score(const std::vector<double>& idf, double average_tokens, int64_t row_tokens,
                      const int64_t* phrase_instances) {
    const double k1 = k_k1;
    const double b = k_b;
    const double D = static_cast<double>(row_tokens);
    double score = 0.0;
    for (size_t i = 0; i < idf.size(); ++i) {
        const double frequency = static_cast<double>(phrase_instances[i]);
        score += idf[i] * ((frequency * (k1 + 1.0)) / (frequency + k1 * (1 - b + b * D / average_tokens)));
    }
    return -1.0 * score;
}

double bm25_idf(int64_t rows, int64_t phrase_rows) {
    double idf = std::log((rows - phrase_rows + 0.5) / (phrase_rows + 0.5));
    return idf <= 0.0 ? 1e-6 : idf;
}

FtsTopRows::FtsTopRows(sqlite3& db, std::vector<std::string> tokens, std::string expression, std::string_view table,
                       RowScores scores)
    : m_db(&db), m_table(table), m_tokens(std::move(tokens)), m_expression(std::move(expression)), m_scores(scores) {}

Result<std::optional<FtsTopRows>> FtsTopRows::start(sqlite3& db, const std::vector<std::string>& tokens,
                                                    const std::string& expression, bool cache_counts,
                                                    std::string_view table, RowScores scores) {
    if (tokens.empty() || !TRY(ensure_bm25_functions(db))) return std::optional<FtsTopRows>{};
    FtsTopRows ranking(db, tokens, expression, table, scores);
    ranking.m_sizes = std::make_unique<FtsRowSizes>(db, table);
    ranking.m_read_stored_index = cache_counts;
    TRY(ranking.read_counts(cache_counts));
    if (!ranking.m_complete && ranking.m_idf.empty()) return std::optional<FtsTopRows>{};
    return std::optional<FtsTopRows>(std::move(ranking));
}

std::string FtsTopRows::token_names() const {
    std::string names;
    for (const auto& token : m_tokens) {
        if (!names.empty()) names += ' ';
        names += token;
    }
    return names;
}

Result<void> FtsTopRows::read_counts(bool cache_counts) {
    auto statement = TRY(prepare_statement(*m_db, counts_query(m_table)));
    TRY(statement.bind(1, m_expression));
    TRY(statement.bind(2, token_names()));
    TRY(statement.bind(3, int64_t{cache_counts ? 1 : 0}));
    if (!TRY(statement.step())) {
        m_complete = true;  // nothing matches
        return {};
    }
    sqlite3_stmt* handle = statement.handle();
    const size_t expected = (2 + m_tokens.size()) * sizeof(int64_t);
    if (sqlite3_column_type(handle, 0) != SQLITE_BLOB || size_t(sqlite3_column_bytes(handle, 0)) != expected) {
        return {};  // phrases and tokens do not line up: left to bm25()
    }
    std::vector<int64_t> counts(2 + m_tokens.size());
    std::memcpy(counts.data(), sqlite3_column_blob(handle, 0), expected);
    const int64_t rows = counts[0];
    m_rows = rows;
    m_average_tokens = static_cast<double>(counts[1]) / static_cast<double>(rows);
    m_phrase_rows.assign(counts.begin() + 2, counts.end());
    for (size_t i = 0; i < m_tokens.size(); ++i) {
        m_idf.push_back(bm25_idf(rows, m_phrase_rows[i]));
        if (m_phrase_rows[i] > 0) m_rarest_first.push_back(i);
    }
    std::stable_sort(m_rarest_first.begin(), m_rarest_first.end(),
                     [&](size_t a, size_t b) { return m_phrase_rows[a] < m_phrase_rows[b]; });
    return {};
}

std::string FtsTopRows::candidate_expression(size_t essential, const std::vector<size_t>& counted) const {
    std::string out = "(";
    out += quoted_or(m_tokens, m_rarest_first, essential);
    out += ") AND (";
    out += counted.size() == m_tokens.size() ? m_expression : quoted_or(m_tokens, counted, counted.size());
    out += ')';
    return out;
}

// Walking a phrase in most rows costs most of a pass; at bm25's idf floor it adds under 3e-6 to
// a score, which orders rows only when their other phrases tie them.
std::vector<size_t> FtsTopRows::counted_phrases(size_t essential) {
    std::vector<bool> left_out(m_tokens.size(), false);
    m_left_out_bound = 0;
    // A pass over a phrase at the floor walks half the rows or more whatever else it leaves out,
    // and its rows differ mostly by the phrases at the floor.
    const auto at_floor = [&](size_t i) { return m_phrase_rows[i] * 2 >= m_rows; };
    if (m_scores == RowScores::OrderOnly && essential > 0 && !at_floor(m_rarest_first[essential - 1])) {
        for (size_t i = 0; i < m_tokens.size(); ++i) left_out[i] = at_floor(i);
    }
    std::vector<size_t> counted;
    m_left_out.clear();
    m_lookup_bound = false;
    for (size_t i = 0; i < m_tokens.size(); ++i) {
        if (left_out[i]) {
            m_left_out.push_back(i);
            m_left_out_bound += m_idf[i] * (k_k1 + 1.0);
        } else {
            counted.push_back(i);
        }
    }
    m_left_out_bound *= 1 + k_bound_margin;
    return counted;
}

double FtsTopRows::unscored_bound(size_t essential) const {
    // A phrase adds less than idf * (k1 + 1) to a row, whatever its frequency and length.
    double bound = 0;
    for (size_t i = essential; i < m_rarest_first.size(); ++i) bound += m_idf[m_rarest_first[i]] * (k_k1 + 1.0);
    return bound * (1 + k_bound_margin);
}

size_t FtsTopRows::next_essential() const {
    // When even the rarest phrase is in half the rows, any pass walks most rows; read from the
    // stored index, walking every phrase costs less than stepping through the rarest one's rows.
    if (m_read_stored_index && !m_rarest_first.empty() && m_phrase_rows[m_rarest_first.front()] * 2 >= m_rows) {
        return m_rarest_first.size();
    }
    size_t essential = m_essential + 1;
    if (m_floor > 0) {
        while (essential < m_rarest_first.size() && !(unscored_bound(essential) < m_floor)) ++essential;
    }
    // Once the scored rows would be half of all, score them all: one pass costs less than two.
    int64_t total = 0;
    int64_t covered = 0;
    for (size_t i = 0; i < m_rarest_first.size(); ++i) {
        // A count that reached half the rows stopped there: the phrase may be in any of them.
        const int64_t phrase_rows = m_phrase_rows[m_rarest_first[i]];
        const int64_t most_rows = phrase_rows * 2 >= m_rows ? m_rows : phrase_rows;
        total += most_rows;
        if (i < essential) covered += most_rows;
    }
    if (essential >= m_rarest_first.size() || covered * 2 > total) essential = m_rarest_first.size();
    return essential;
}

// Adding positive terms never lowers a floating-point sum, so a row's sum without the phrases left
// out is a least score; with the most they add, a most one.
void FtsTopRows::keep_row(int64_t rowid, int64_t tokens, int64_t least_tokens, const int64_t* counts, bool partial) {
    if (tokens >= 0 && !partial) {
        m_scored.push_back({rowid, bm25_row_score(m_idf, m_average_tokens, tokens, counts)});
        return;
    }
    PendingRow row{rowid, 0, uint32_t(m_pending_counts.size() / m_tokens.size()), int32_t(tokens)};
    row.most = -bm25_row_score(m_idf, m_average_tokens, tokens >= 0 ? tokens : least_tokens, counts);
    if (partial) row.most += m_left_out_bound;
    m_pending.push_back(row);
    m_pending_counts.insert(m_pending_counts.end(), counts, counts + m_tokens.size());
}

// Each phrase's rows come in rowid order; they are merged here into one entry per row.
Result<void> FtsTopRows::walk_every_row(bool stored_index) {
    auto statement = TRY(prepare_statement(*m_db, walk_query(m_table)));
    TRY(statement.bind(1, m_expression));
    if (stored_index) {
        TRY(statement.bind(2, token_names()));
    } else {
        TRY(statement.bind(2, nullptr));
    }
    if (!TRY(statement.step())) return {};
    sqlite3_stmt* handle = statement.handle();
    if (sqlite3_column_type(handle, 0) != SQLITE_BLOB) return Error("no phrase walk for the full-text rows");
    const auto* values = static_cast<const int64_t*>(sqlite3_column_blob(handle, 0));
    const size_t value_count = size_t(sqlite3_column_bytes(handle, 0)) / sizeof(int64_t);
    const size_t phrases = m_tokens.size();
    struct Cursor {
        const int64_t* at;
        const int64_t* end;
    };
    std::vector<Cursor> cursors;
    size_t at = 0;
    bool counts_agree = true;
    for (size_t phrase = 0; phrase < phrases; ++phrase) {
        if (at >= value_count) return Error("phrase walk ended early");
        const size_t rows = size_t(values[at]);
        if (rows > (value_count - at - 1) / k_walk_fields) return Error("phrase walk ended early");
        cursors.push_back({values + at + 1, values + at + 1 + rows * k_walk_fields});
        at += 1 + rows * k_walk_fields;
        // The counts stop at half the rows, rounded up.
        counts_agree = counts_agree && std::min(int64_t(rows), (m_rows + 1) / 2) == m_phrase_rows[phrase];
    }
    // Rows read from the stored index must be as many as FTS5 counted; if not, FTS5 walks them.
    if (stored_index && !counts_agree) return walk_every_row(false);
    // Every row may wait for its size: at least as many as the phrase in most rows.
    size_t most_rows = 0;
    for (const auto& cursor : cursors) most_rows = std::max(most_rows, size_t(cursor.end - cursor.at) / k_walk_fields);
    m_pending.reserve(most_rows);
    m_pending_counts.reserve(most_rows * phrases);
    std::vector<int64_t> counts(phrases);
    while (true) {
        int64_t rowid = 0;
        bool any = false;
        for (const auto& cursor : cursors) {
            if (cursor.at < cursor.end && (!any || cursor.at[0] < rowid)) {
                rowid = cursor.at[0];
                any = true;
            }
        }
        if (!any) break;
        int64_t tokens = -1;
        int64_t least_tokens = 0;
        for (size_t phrase = 0; phrase < phrases; ++phrase) {
            Cursor& cursor = cursors[phrase];
            counts[phrase] = 0;
            if (cursor.at < cursor.end && cursor.at[0] == rowid) {
                counts[phrase] = cursor.at[1];
                if (cursor.at[2] >= 0) tokens = cursor.at[2];
                least_tokens = std::max(least_tokens, cursor.at[3]);
                cursor.at += k_walk_fields;
                if (cursor.at < cursor.end && cursor.at[0] <= rowid) return Error("phrase walk out of rowid order");
            }
        }
        if (m_floor > 0 &&
            -bm25_row_score(m_idf, m_average_tokens, tokens >= 0 ? tokens : least_tokens, counts.data()) *
                    (1 + k_bound_margin) <
                m_floor) {
            continue;
        }
        keep_row(rowid, tokens, least_tokens, counts.data(), false);
    }
    return {};
}

Result<void> FtsTopRows::widen() {
    if (m_complete) return {};
    const size_t essential = next_essential();
    const bool all = essential == m_rarest_first.size();
    // Every row: walking each phrase inside FTS5 costs far less per row than stepping a statement.
    if (all) {
        m_final.clear();
        m_scored.clear();
        m_pending.clear();
        m_pending_counts.clear();
        m_left_out_bound = 0;
        m_left_out.clear();
        TRY(walk_every_row(m_read_stored_index));
        std::make_heap(m_scored.begin(), m_scored.end(), worse);
        std::make_heap(m_pending.begin(), m_pending.end(), most_first);
        m_essential = essential;
        m_complete = true;
        return {};
    }

    auto statement = TRY(prepare_statement(*m_db, rows_query(m_table)));
    const std::vector<size_t> counted = counted_phrases(essential);
    const bool partial = counted.size() < m_tokens.size();
    const int64_t first = int64_t(essential);
    const int64_t count = int64_t(counted.size());
    TRY(statement.bind(1, candidate_expression(essential, counted)));
    TRY(statement.bind(2, first));
    TRY(statement.bind(3, count));
    // The function leaves out rows whose counted phrases stay below this, so the phrases left
    // out could not lift them to the floor.
    const double counted_floor = m_floor - m_left_out_bound;
    if (counted_floor > 0) {
        std::vector<double> weights{counted_floor, m_average_tokens};
        for (size_t i : counted) weights.push_back(m_idf[i]);
        std::vector<uint8_t> bytes(weights.size() * sizeof(double));
        std::memcpy(bytes.data(), weights.data(), bytes.size());
        TRY(statement.bind(4, bytes));
    } else {
        TRY(statement.bind(4, nullptr));
    }
    m_final.clear();
    m_scored.clear();
    m_pending.clear();
    m_pending_counts.clear();
    sqlite3_stmt* handle = statement.handle();
    const size_t expected = size_t(2 + count) * sizeof(int64_t);
    std::vector<int64_t> values(size_t(2 + count));
    std::vector<int64_t> counts(m_tokens.size(), 0);
    while (TRY(statement.step())) {
        const int type = sqlite3_column_type(handle, 1);
        if (type == SQLITE_NULL) continue;  // below the floor
        if (type != SQLITE_BLOB || size_t(sqlite3_column_bytes(handle, 1)) != expected) {
            return Error("unexpected phrase counts for a full-text row");
        }
        std::memcpy(values.data(), sqlite3_column_blob(handle, 1), expected);
        for (size_t i = 0; i < counted.size(); ++i) counts[counted[i]] = values[2 + i];
        keep_row(sqlite3_column_int64(handle, 0), values[0], values[1], counts.data(), partial);
    }
    std::make_heap(m_scored.begin(), m_scored.end(), worse);
    std::make_heap(m_pending.begin(), m_pending.end(), most_first);
    m_essential = essential;
    m_complete = all;
    return {};
}

bool FtsTopRows::excludes_better_than(double score) {
    if (m_complete) return true;
    m_floor = std::max(m_floor, -score);
    return unscored_bound(m_essential) < -score;
}

void FtsTopRows::push_pending(const PendingRow& row) {
    m_pending.push_back(row);
    std::push_heap(m_pending.begin(), m_pending.end(), most_first);
}

Result<void> FtsTopRows::look_up_left_out(int64_t rowid, int64_t* counts) {
    if (!m_lookup) m_lookup.emplace(TRY(prepare_statement(*m_db, lookup_query(m_table))));
    m_lookup->reset();
    if (!m_lookup_bound) {
        TRY(m_lookup->bind(1, quoted_or(m_tokens, m_left_out, m_left_out.size())));
        TRY(m_lookup->bind(3, int64_t(m_left_out.size())));
        m_lookup_bound = true;
    }
    TRY(m_lookup->bind(2, rowid));
    for (size_t i : m_left_out) counts[i] = 0;
    if (!TRY(m_lookup->step())) return {};  // none of them is in the row
    sqlite3_stmt* handle = m_lookup->handle();
    const size_t expected = (2 + m_left_out.size()) * sizeof(int64_t);
    if (sqlite3_column_type(handle, 0) != SQLITE_BLOB || size_t(sqlite3_column_bytes(handle, 0)) != expected) {
        return Error("unexpected phrase counts for a full-text row");
    }
    std::vector<int64_t> values(2 + m_left_out.size());
    std::memcpy(values.data(), sqlite3_column_blob(handle, 0), expected);
    for (size_t i = 0; i < m_left_out.size(); ++i) counts[m_left_out[i]] = values[2 + i];
    m_lookup->reset();
    return {};
}

// A size is one read; the phrases left out need the row's match again, so they are looked up only
// once the size has not settled the row.
Result<void> FtsTopRows::complete_row(PendingRow row) {
    int64_t* counts = counts_of(row);
    if (row.tokens < 0) {
        const int64_t tokens = m_sizes->read(row.rowid);
        if (tokens < 0) return Error(fmt::format("no size for full-text row {}", row.rowid));
        if (m_left_out.empty()) {
            m_scored.push_back({row.rowid, bm25_row_score(m_idf, m_average_tokens, tokens, counts)});
            std::push_heap(m_scored.begin(), m_scored.end(), worse);
            return {};
        }
        row.tokens = int32_t(tokens);
        row.most = least_of(row) + m_left_out_bound;
        push_pending(row);
        return {};
    }
    TRY(look_up_left_out(row.rowid, counts));
    m_scored.push_back({row.rowid, bm25_row_score(m_idf, m_average_tokens, row.tokens, counts)});
    std::push_heap(m_scored.begin(), m_scored.end(), worse);
    return {};
}

// The best scored row is final once every pending row must score strictly worse; until then the
// pending row that could score most is completed. With OrderOnly, a pending row whose least score
// beats every other row's most is final as it is.
Result<void> FtsTopRows::settle_next() {
    while (true) {
        if (!m_scored.empty() &&
            (m_pending.empty() || -m_scored.front().score > m_pending.front().most * (1 + k_bound_margin))) {
            std::pop_heap(m_scored.begin(), m_scored.end(), worse);
            m_final.push_back(m_scored.back());
            m_scored.pop_back();
            return {};
        }
        if (m_pending.empty()) return Error("no full-text row left to rank");
        std::pop_heap(m_pending.begin(), m_pending.end(), most_first);
        const PendingRow row = m_pending.back();
        m_pending.pop_back();
        if (m_scores == RowScores::OrderOnly && row.tokens >= 0) {
            double rival = m_scored.empty() ? 0 : -m_scored.front().score;
            if (!m_pending.empty()) rival = std::max(rival, m_pending.front().most);
            const double least = least_of(row);
            if (least > rival * (1 + k_bound_margin)) {
                m_final.push_back({row.rowid, -least});
                return {};
            }
        }
        TRY(complete_row(row));
    }
}

Result<ScoredRow> FtsTopRows::row(size_t i) {
    while (m_final.size() <= i) TRY(settle_next());
    return m_final[i];
}

}  // namespace halvo
