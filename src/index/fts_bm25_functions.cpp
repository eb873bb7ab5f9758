#include "index/fts_bm25_functions.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <sqlite3.h>

#include "index/fts_doclists.h"
#include "index/fts_row_counts.h"
#include "index/fts_top_rows.h"
#include "index/sqlite_statement.h"

namespace halvo {

namespace {

// The walk's result, grown in place and handed to SQLite as it is: it runs to megabytes, which a
// copy would write again. Kept by the connection, so its room is reused from query to query.
class WalkBuffer {
public:
    WalkBuffer() = default;
    WalkBuffer(const WalkBuffer&) = delete;
    WalkBuffer& operator=(const WalkBuffer&) = delete;
    ~WalkBuffer() { std::free(m_data); }

    // `count` more values at the end, not yet set; null when memory runs out.
    int64_t* extend(size_t count) {
        if (m_size + count > m_capacity) {
            const size_t capacity = std::max(m_size + count, m_capacity * 2);
            auto* data = static_cast<int64_t*>(std::realloc(m_data, capacity * sizeof(int64_t)));
            if (!data) return nullptr;
            m_data = data;
            m_capacity = capacity;
        }
        int64_t* at = m_data + m_size;
        m_size += count;
        return at;
    }
    size_t size() const { return m_size; }
    void truncate(size_t size) { m_size = std::min(m_size, size); }
    int64_t& operator[](size_t i) { return m_data[i]; }
    // Empty, keeping its room unless that has grown past `kept_bytes`.
    void clear(size_t kept_bytes) {
        m_size = 0;
        if (m_capacity * sizeof(int64_t) > kept_bytes) {
            std::free(m_data);
            m_data = nullptr;
            m_capacity = 0;
        }
    }
    // The values as the function's result, which SQLite reads in place: they must stay until the
    // statement moves on, so the buffer is not written again before then.
    void hand_to(sqlite3_context* context) {
        static const int64_t none = 0;
        sqlite3_result_blob64(context, m_data ? m_data : &none, m_size * sizeof(int64_t), SQLITE_STATIC);
    }

private:
    int64_t* m_data = nullptr;
    size_t m_size = 0;
    size_t m_capacity = 0;
};

// What the functions keep for one connection: the per-phrase row counts of the last unchanged
// database state, by table and token, and the room their reads work in, kept so that a walk's
// megabytes are not asked of the system again on every query. Owned by FTS5's function list;
// freed when the connection closes.
struct ConnectionCounts {
    sqlite3* db = nullptr;
    bool stamped = false;
    unsigned int data_version = 0;
    sqlite3_int64 changes = 0;
    std::unordered_map<std::string, sqlite3_int64> phrase_rows;
    DoclistBuffers doclists;
    std::vector<DoclistRow> rows;
    WalkBuffer walk;  // the last walk's result: valid until the next walk on the connection
};

// Room kept past this is given back after each call.
constexpr size_t k_kept_bytes = size_t(64) << 20;

void give_back_excess(ConnectionCounts& state) {
    const auto trim = [](auto& values) {
        if (values.capacity() * sizeof(values[0]) > k_kept_bytes) std::vector<std::decay_t<decltype(values[0])>>().swap(values);
    };
    trim(state.doclists.stored);
    trim(state.doclists.positions);
    trim(state.rows);
}

// Connections with the functions registered. An entry leaves when its connection closes, so a new
// connection at a reused address registers afresh.
std::mutex g_mutex;
std::unordered_map<sqlite3*, ConnectionCounts*> g_registered;

constexpr size_t k_cache_limit = 4096;

void forget_connection(void* data) {
    auto* counts = static_cast<ConnectionCounts*>(data);
    {
        std::lock_guard lock(g_mutex);
        auto it = g_registered.find(counts->db);
        if (it != g_registered.end() && it->second == counts) g_registered.erase(it);
    }
    delete counts;
}

// A phrase's matching rows, counted until they reach `enough`; with `first`, also their rowids.
struct PhraseRows {
    sqlite3_int64 rows = 0;
    sqlite3_int64 enough = 0;
    std::vector<DoclistRow>* first = nullptr;
};

int count_row(const Fts5ExtensionApi* api, Fts5Context* fts, void* data) {
    auto* phrase = static_cast<PhraseRows*>(data);
    if (phrase->first) phrase->first->push_back({api->xRowid(fts), 1, 0});
    return ++phrase->rows < phrase->enough ? SQLITE_OK : SQLITE_DONE;  // DONE ends the walk without error
}

std::vector<std::string> split_blanks(std::string_view text) {
    std::vector<std::string> words;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) words.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

// Drops the kept counts when the database may have changed since they were counted: a commit by
// any connection moves the data version, a change by this one the change count.
void refresh_stamp(ConnectionCounts& counts, sqlite3* db) {
    unsigned int version = 0;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_DATA_VERSION, &version);
    const sqlite3_int64 changes = sqlite3_total_changes64(db);
    if (counts.stamped && counts.data_version == version && counts.changes == changes &&
        counts.phrase_rows.size() < k_cache_limit) {
        return;
    }
    counts.phrase_rows.clear();
    counts.stamped = true;
    counts.data_version = version;
    counts.changes = changes;
}

// The one token the table's tokenizer makes of `text`, or nothing.
std::optional<std::string> single_token(const Fts5ExtensionApi* api, Fts5Context* fts, const std::string& text) {
    struct Tokens {
        std::vector<std::string> found;
        bool colocated = false;
    } tokens;
    const int rc = api->xTokenize(fts, text.data(), int(text.size()), &tokens,
                                  [](void* data, int flags, const char* token, int size, int, int) {
                                      auto* into = static_cast<Tokens*>(data);
                                      if (flags & FTS5_TOKEN_COLOCATED) into->colocated = true;
                                      into->found.emplace_back(token, size_t(size));
                                      return SQLITE_OK;
                                  });
    if (rc != SQLITE_OK || tokens.colocated || tokens.found.size() != 1) return std::nullopt;
    return tokens.found.front();
}

// Phrases of one token read from the table's stored index (FtsDoclists), each while its first
// rows agree with FTS5's own walk; once one does not, nothing more is read that way.
class StoredPhrases {
public:
    // `table`: null, or a name that is not plain, reads nothing. `buffers` must outlive this.
    StoredPhrases(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3& db, const char* table, DoclistBuffers& buffers)
        : m_api(api), m_fts(fts), m_db(&db), m_buffers(&buffers), m_possible(table && is_plain_name(table)) {
        if (m_possible) m_table = table;
    }

    // Whether read() may read phrases at all.
    bool possible() const { return m_possible; }

    // The rows of `phrase`, whose text is `text`, into `rows`, given the rows FTS5's own walk gave
    // first (`first`, with instances and reach when `what` asks for them): the rows read must
    // start with those. False when the phrase is not read this way.
    bool read(int phrase, const std::string& text, DoclistRead what, const std::vector<DoclistRow>& first,
              std::vector<DoclistRow>& rows) {
        if (!m_possible || m_api->xPhraseSize(m_fts, phrase) != 1) return false;
        const auto term = single_token(m_api, m_fts, text);
        if (!term) return false;
        if (!m_doclists) m_doclists = std::make_unique<FtsDoclists>(*m_db, m_table, m_buffers);
        if (m_doclists->read_term(*term, what, rows) && starts_with(rows, first, what)) return true;
        m_possible = false;
        m_doclists.reset();
        return false;
    }

private:
    static bool starts_with(const std::vector<DoclistRow>& rows, const std::vector<DoclistRow>& first, DoclistRead what) {
        if (rows.size() < first.size()) return false;
        for (size_t i = 0; i < first.size(); ++i) {
            const DoclistRow& a = first[i];
            const DoclistRow& b = rows[i];
            if (a.rowid != b.rowid) return false;
            if (what == DoclistRead::RowsAndInstances && (a.instances != b.instances || a.least_tokens != b.least_tokens))
                return false;
        }
        return true;
    }

    const Fts5ExtensionApi* m_api;
    Fts5Context* m_fts;
    sqlite3* m_db;
    DoclistBuffers* m_buffers;
    bool m_possible;
    std::string m_table;
    std::unique_ptr<FtsDoclists> m_doclists;  // opened on the first read
};

// A phrase in fewer rows is walked by FTS5 alone: reading the stored index costs a lookup and a
// page per segment first, which so few rows do not repay. The rows FTS5 walks up to here are those
// the stored index must start with.
constexpr int64_t k_stored_from = 256;

void counts_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, int argc,
                     sqlite3_value** argv) {
    if (argc != 3) {
        sqlite3_result_error(context, "halvo_bm25_counts: wrong number of arguments", -1);
        return;
    }
    auto* counts = static_cast<ConnectionCounts*>(api->xUserData(fts));
    const char* token_text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    const auto tokens = split_blanks(token_text ? token_text : "");
    const int phrases = api->xPhraseCount(fts);
    if (static_cast<size_t>(phrases) != tokens.size()) {
        sqlite3_result_null(context);
        return;
    }
    const bool cache = sqlite3_value_int(argv[1]) != 0;
    if (cache) refresh_stamp(*counts, sqlite3_context_db_handle(context));
    // Kept per table: the same token has other counts in another table. Tokens hold no blank.
    const char* table_text = reinterpret_cast<const char*>(sqlite3_value_text(argv[2]));
    const std::string key_prefix = std::string(table_text ? table_text : "") + ' ';

    std::vector<sqlite3_int64> out(2 + tokens.size());
    int rc = api->xRowCount(fts, &out[0]);
    if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &out[1]);
    // Only with `cache` is the caller's read transaction free of uncommitted changes.
    StoredPhrases stored(api, fts, *sqlite3_context_db_handle(context), cache ? table_text : nullptr, counts->doclists);
    std::vector<DoclistRow>& rows = counts->rows;
    std::vector<DoclistRow> first;
    for (int i = 0; rc == SQLITE_OK && i < phrases; ++i) {
        const std::string key = cache ? key_prefix + tokens[size_t(i)] : std::string();
        if (cache) {
            auto it = counts->phrase_rows.find(key);
            if (it != counts->phrase_rows.end()) {
                out[2 + size_t(i)] = it->second;
                continue;
            }
        }
        // From half the rows on, bm25's idf is at its floor whatever the exact count, so the walk
        // stops there: a common word's rows are most of the counting's cost.
        const sqlite3_int64 half = (out[0] + 1) / 2;
        first.clear();
        PhraseRows hits{0, stored.possible() ? std::min(half, sqlite3_int64{k_stored_from}) : half, &first};
        rc = api->xQueryPhrase(fts, i, &hits, count_row);
        if (rc == SQLITE_OK && hits.rows == hits.enough && hits.enough < half) {
            if (stored.read(i, tokens[size_t(i)], DoclistRead::Rows, first, rows)) {
                hits.rows = std::min(sqlite3_int64(rows.size()), half);
            } else {
                hits = {0, half};
                rc = api->xQueryPhrase(fts, i, &hits, count_row);
            }
        }
        out[2 + size_t(i)] = hits.rows;
        if (rc == SQLITE_OK && cache) counts->phrase_rows.emplace(key, hits.rows);
    }
    give_back_excess(*counts);
    if (rc != SQLITE_OK) {
        sqlite3_result_error_code(context, rc);
        return;
    }
    sqlite3_result_blob(context, out.data(), static_cast<int>(out.size() * sizeof(sqlite3_int64)), SQLITE_TRANSIENT);
}

// What halvo_bm25_row keeps for one statement: its floor and the state of its bulk reads.
struct RowState {
    PositionListCheck lists;
    std::unique_ptr<FtsRowSizes> sizes;  // without the table's name, each size is looked up
    double floor = 0;                    // 0: none
    double average_tokens = 0;
    std::vector<double> idf;  // of the phrases counted, with a floor
};

// Reads the statement's constant arguments on its first row.
RowState* row_state(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, int argc,
                    sqlite3_value** argv, int count, int& rc) {
    auto* state = static_cast<RowState*>(api->xGetAuxdata(fts, 0));
    if (state) return state;
    state = new RowState{};
    if (argc >= 3 && sqlite3_value_type(argv[2]) == SQLITE_BLOB &&
        size_t(sqlite3_value_bytes(argv[2])) == size_t(2 + count) * sizeof(double)) {
        std::vector<double> weights(size_t(2 + count));
        std::memcpy(weights.data(), sqlite3_value_blob(argv[2]), weights.size() * sizeof(double));
        state->floor = weights[0];
        state->average_tokens = weights[1];
        state->idf.assign(weights.begin() + 2, weights.end());
    }
    if (argc == 4 && sqlite3_value_type(argv[3]) == SQLITE_TEXT) {
        const char* table = reinterpret_cast<const char*>(sqlite3_value_text(argv[3]));
        state->sizes = std::make_unique<FtsRowSizes>(*sqlite3_context_db_handle(context), table);
    }
    // On failure FTS5 frees the state itself.
    rc = api->xSetAuxdata(fts, state, [](void* data) { delete static_cast<RowState*>(data); });
    return rc == SQLITE_OK ? state : nullptr;
}

void row_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, int argc,
                  sqlite3_value** argv) {
    if (argc < 2 || argc > 4) {
        sqlite3_result_error(context, "halvo_bm25_row: wrong number of arguments", -1);
        return;
    }
    const int first = sqlite3_value_int(argv[0]);
    const int count = sqlite3_value_int(argv[1]);
    if (first < 0 || count < 0 || first + count > api->xPhraseCount(fts)) {
        sqlite3_result_error(context, "halvo_bm25_row: phrase range outside the query", -1);
        return;
    }
    int rc = SQLITE_OK;
    RowState* state = row_state(api, fts, context, argc, argv, count, rc);
    if (!state) {
        sqlite3_result_error_code(context, rc);
        return;
    }
    constexpr int k_inline = 32;
    int64_t inline_out[2 + k_inline] = {};
    std::vector<int64_t> heap_out;
    int64_t* out = inline_out;
    if (count > k_inline) {
        heap_out.assign(size_t(2 + count), 0);
        out = heap_out.data();
    }
    // Each phrase's own position list: counting it is far cheaper than the instance list, which
    // merges all phrases by position first.
    ColumnReach reach;
    for (int i = 0; rc == SQLITE_OK && i < count; ++i) {
        rc = count_phrase_instances(api, fts, first + i, state->lists, out[2 + i], &reach);
    }
    // Once the size reads have agreed with the lookups, sizes are left to the caller, which needs
    // them only for the rows that can rank.
    int64_t tokens = -1;
    if (rc == SQLITE_OK && !(state->sizes && state->sizes->trusted()))
        rc = row_token_count(api, fts, state->sizes.get(), tokens);
    if (rc != SQLITE_OK) {
        sqlite3_result_error_code(context, rc);
        return;
    }
    const int64_t least_tokens = reach.tokens();
    // With a floor, rows that stay below it are left out; the margin covers rounding. A shorter
    // row scores higher, so the least size gives the most the row can score.
    if (state->floor > 0 &&
        -bm25_row_score(state->idf, state->average_tokens, tokens >= 0 ? tokens : least_tokens, out + 2) * (1 + 1e-9) <
            state->floor) {
        sqlite3_result_null(context);
        return;
    }
    out[0] = tokens;
    out[1] = least_tokens;
    sqlite3_result_blob(context, out, static_cast<int>(size_t(2 + count) * sizeof(int64_t)), SQLITE_TRANSIENT);
}

// What halvo_bm25_walk gathers while FTS5 walks one phrase's rows.
struct PhraseWalk {
    PositionListCheck lists;
    FtsRowSizes* sizes = nullptr;
    WalkBuffer* out = nullptr;
    int64_t rows = 0;   // walked of the current phrase
    int64_t limit = 0;  // the walk stops after this many; 0: none
};

int walk_row(const Fts5ExtensionApi* api, Fts5Context* fts, void* data) {
    auto* walk = static_cast<PhraseWalk*>(data);
    int64_t instances = 0;
    ColumnReach reach;
    int rc = count_phrase_instances(api, fts, 0, walk->lists, instances, &reach);
    int64_t tokens = -1;
    if (rc == SQLITE_OK && !(walk->sizes && walk->sizes->trusted())) rc = row_token_count(api, fts, walk->sizes, tokens);
    if (rc != SQLITE_OK) return rc;
    int64_t* at = walk->out->extend(k_walk_fields);
    if (!at) return SQLITE_NOMEM;
    at[0] = api->xRowid(fts);
    at[1] = instances;
    at[2] = tokens;
    at[3] = reach.tokens();
    return walk->limit && ++walk->rows >= walk->limit ? SQLITE_DONE : SQLITE_OK;
}

void walk_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, int argc,
                   sqlite3_value** argv) {
    if (argc != 1 && argc != 2) {
        sqlite3_result_error(context, "halvo_bm25_walk: wrong number of arguments", -1);
        return;
    }
    auto* state = static_cast<ConnectionCounts*>(api->xUserData(fts));
    const char* table = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    sqlite3& db = *sqlite3_context_db_handle(context);
    FtsRowSizes sizes(db, table ? table : "");
    std::vector<std::string> tokens;
    if (argc == 2 && sqlite3_value_type(argv[1]) == SQLITE_TEXT) {
        tokens = split_blanks(reinterpret_cast<const char*>(sqlite3_value_text(argv[1])));
    }
    const int phrases = api->xPhraseCount(fts);
    StoredPhrases stored(api, fts, db, tokens.size() == size_t(phrases) ? table : nullptr, state->doclists);
    std::vector<DoclistRow>& rows = state->rows;
    WalkBuffer& out = state->walk;
    out.clear(k_kept_bytes);
    std::vector<DoclistRow> first;
    PhraseWalk walk;
    walk.sizes = &sizes;
    walk.out = &out;
    int rc = SQLITE_OK;
    for (int phrase = 0; rc == SQLITE_OK && phrase < phrases; ++phrase) {
        const size_t count_at = out.size();
        if (!out.extend(1)) {
            rc = SQLITE_NOMEM;
            break;
        }
        walk.rows = 0;
        walk.limit = stored.possible() ? k_stored_from : 0;
        rc = api->xQueryPhrase(fts, phrase, &walk, walk_row);
        if (rc == SQLITE_OK && walk.limit && walk.rows >= walk.limit) {
            first.clear();
            for (size_t at = count_at + 1; at < out.size(); at += k_walk_fields) {
                first.push_back({out[at], out[at + 1], out[at + 3]});
            }
            out.truncate(count_at);
            if (stored.read(phrase, tokens[size_t(phrase)], DoclistRead::RowsAndInstances, first, rows)) {
                int64_t* at = out.extend(1 + rows.size() * k_walk_fields);
                if (!at) {
                    rc = SQLITE_NOMEM;
                    break;
                }
                *at++ = int64_t(rows.size());
                for (const DoclistRow& row : rows) {
                    *at++ = row.rowid;
                    *at++ = row.instances;
                    *at++ = -1;  // sizes left to the caller
                    *at++ = row.least_tokens;
                }
                continue;
            }
            if (!out.extend(1)) {
                rc = SQLITE_NOMEM;
                break;
            }
            walk.limit = 0;
            rc = api->xQueryPhrase(fts, phrase, &walk, walk_row);
        }
        out[count_at] = int64_t((out.size() - count_at - 1) / k_walk_fields);
    }
    give_back_excess(*state);
    if (rc != SQLITE_OK) {
        sqlite3_result_error_code(context, rc);
        return;
    }
    out.hand_to(context);
}

}  // namespace

fts5_api* fts5_api_of(sqlite3& db) {
    fts5_api* api = nullptr;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(&db, "SELECT fts5(?1)", -1, &statement, nullptr) == SQLITE_OK) {
        sqlite3_bind_pointer(statement, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
        sqlite3_step(statement);
    }
    sqlite3_finalize(statement);
    return api;
}

Result<bool> ensure_bm25_functions(sqlite3& db) {
    {
        std::lock_guard lock(g_mutex);
        if (g_registered.count(&db)) return true;
    }
    fts5_api* api = fts5_api_of(db);
    if (!api || api->iVersion < 2) return false;
    auto* counts = new ConnectionCounts{};
    counts->db = &db;
    if (api->xCreateFunction(api, k_bm25_counts_function.data(), counts, counts_function, forget_connection) !=
        SQLITE_OK) {
        delete counts;
        return sqlite_error(&db);
    }
    // From here FTS5 owns `counts`, which the walk shares; it goes when the connection closes.
    if (api->xCreateFunction(api, k_bm25_row_function.data(), nullptr, row_function, nullptr) != SQLITE_OK ||
        api->xCreateFunction(api, k_bm25_walk_function.data(), counts, walk_function, nullptr) != SQLITE_OK) {
        return sqlite_error(&db);
    }
    std::lock_guard lock(g_mutex);
    g_registered[&db] = counts;
    return true;
}

}  // namespace halvo
