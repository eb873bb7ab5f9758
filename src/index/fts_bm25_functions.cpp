#include "index/fts_bm25_functions.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <sqlite3.h>

#include "index/sqlite_statement.h"

namespace halvo {

namespace {

// What the functions keep for one connection: the per-phrase row counts of the last unchanged
// database state. Owned by FTS5's function list; freed when the connection closes.
struct ConnectionCounts {
    sqlite3* db = nullptr;
    bool stamped = false;
    unsigned int data_version = 0;
    sqlite3_int64 changes = 0;
    std::unordered_map<std::string, sqlite3_int64> phrase_rows;
};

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

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* data) {
    ++*static_cast<sqlite3_int64*>(data);
    return SQLITE_OK;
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

void counts_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, int argc,
                     sqlite3_value** argv) {
    if (argc != 2) {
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

    std::vector<sqlite3_int64> out(2 + tokens.size());
    int rc = api->xRowCount(fts, &out[0]);
    if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &out[1]);
    for (int i = 0; rc == SQLITE_OK && i < phrases; ++i) {
        if (cache) {
            auto it = counts->phrase_rows.find(tokens[size_t(i)]);
            if (it != counts->phrase_rows.end()) {
                out[2 + size_t(i)] = it->second;
                continue;
            }
        }
        sqlite3_int64 hits = 0;
        rc = api->xQueryPhrase(fts, i, &hits, count_row);
        out[2 + size_t(i)] = hits;
        if (rc == SQLITE_OK && cache) counts->phrase_rows.emplace(tokens[size_t(i)], hits);
    }
    if (rc != SQLITE_OK) {
        sqlite3_result_error_code(context, rc);
        return;
    }
    sqlite3_result_blob(context, out.data(), static_cast<int>(out.size() * sizeof(sqlite3_int64)), SQLITE_TRANSIENT);
}

// The most the row can score over phrases [first, first + count): its token count is at least the
// number of distinct positions its instances start at, and a phrase adds less the longer the row.
double score_bound(const Fts5ExtensionApi* api, Fts5Context* fts, const double* weights, int count,
                   const sqlite3_int64* instances, int instance_count) {
    std::vector<std::pair<int, int>> positions;
    positions.reserve(size_t(instance_count));
    for (int i = 0; i < instance_count; ++i) {
        int phrase = 0, column = 0, offset = 0;
        if (api->xInst(fts, i, &phrase, &column, &offset) != SQLITE_OK) return HUGE_VAL;
        positions.emplace_back(column, offset);
    }
    std::sort(positions.begin(), positions.end());
    const auto distinct = std::unique(positions.begin(), positions.end()) - positions.begin();
    const double k1 = 1.2, b = 0.75;
    const double average_tokens = weights[1];
    const double shortest = static_cast<double>(std::max<ptrdiff_t>(distinct, 1));
    double bound = 0;
    for (int i = 0; i < count; ++i) {
        const double frequency = static_cast<double>(instances[i]);
        bound += weights[2 + i] * ((frequency * (k1 + 1.0)) / (frequency + k1 * (1 - b + b * shortest / average_tokens)));
    }
    return bound;
}

void row_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, int argc,
                  sqlite3_value** argv) {
    if (argc != 2 && argc != 3) {
        sqlite3_result_error(context, "halvo_bm25_row: wrong number of arguments", -1);
        return;
    }
    const int first = sqlite3_value_int(argv[0]);
    const int count = sqlite3_value_int(argv[1]);
    if (first < 0 || count < 0 || first + count > api->xPhraseCount(fts)) {
        sqlite3_result_error(context, "halvo_bm25_row: phrase range outside the query", -1);
        return;
    }
    constexpr int k_inline = 32;
    sqlite3_int64 inline_out[1 + k_inline] = {};
    std::vector<sqlite3_int64> heap_out;
    sqlite3_int64* out = inline_out;
    if (count > k_inline) {
        heap_out.assign(size_t(1 + count), 0);
        out = heap_out.data();
    }
    int instances = 0;
    int rc = api->xInstCount(fts, &instances);
    for (int i = 0; rc == SQLITE_OK && i < instances; ++i) {
        int phrase = 0, column = 0, offset = 0;
        rc = api->xInst(fts, i, &phrase, &column, &offset);
        if (rc == SQLITE_OK && phrase >= first && phrase < first + count) ++out[1 + phrase - first];
    }
    // With a floor: rows that cannot reach it are left out before their length is looked up.
    if (rc == SQLITE_OK && argc == 3 && sqlite3_value_type(argv[2]) == SQLITE_BLOB &&
        size_t(sqlite3_value_bytes(argv[2])) == size_t(2 + count) * sizeof(double)) {
        std::vector<double> weights(size_t(2 + count));
        std::memcpy(weights.data(), sqlite3_value_blob(argv[2]), weights.size() * sizeof(double));
        const double bound = score_bound(api, fts, weights.data(), count, out + 1, instances);
        if (bound * (1 + 1e-9) < weights[0]) {
            sqlite3_result_null(context);
            return;
        }
    }
    int tokens = 0;
    if (rc == SQLITE_OK) rc = api->xColumnSize(fts, -1, &tokens);
    if (rc != SQLITE_OK) {
        sqlite3_result_error_code(context, rc);
        return;
    }
    out[0] = tokens;
    sqlite3_result_blob(context, out, static_cast<int>(size_t(1 + count) * sizeof(sqlite3_int64)), SQLITE_TRANSIENT);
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
    if (api->xCreateFunction(api, k_bm25_row_function.data(), nullptr, row_function, nullptr) != SQLITE_OK) {
        return sqlite_error(&db);
    }
    auto* counts = new ConnectionCounts{};
    counts->db = &db;
    if (api->xCreateFunction(api, k_bm25_counts_function.data(), counts, counts_function, forget_connection) !=
        SQLITE_OK) {
        delete counts;
        return sqlite_error(&db);
    }
    std::lock_guard lock(g_mutex);
    g_registered[&db] = counts;
    return true;
}

}  // namespace halvo
