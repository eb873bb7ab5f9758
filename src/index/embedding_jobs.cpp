/*
 * Gives pages their embedding vectors in three ways: for a given list of pages, as a quiet
 * back-fill, and as a full run that reports counts and time. Each goes page by page: read the text
 * under the database lock, release it, ask the service, then take the lock again to store. The
 * page may vanish between the two holds, so storing checks that it still exists. Pages are handled
 * one after another, and a failed request costs only its own page.
 */
#include "index/embedding_jobs.h"

#include <cstdio>
#include <thread>

#include "index/embedding_store.h"
#include "index/search_fts.h"

namespace halvo {

namespace {

// Runs fn on the open connection under the database lock. The outer error means the database is
// not open (or its lock is poisoned); fn's own result comes back inside.
template <typename F>
auto with_connection(AppState& state, F&& fn) -> Result<std::invoke_result_t<F, sqlite3&>> {
    using Inner = std::invoke_result_t<F, sqlite3&>;
    // Two layers of Result keep two kinds of failure apart: a closed database, which makes further
    // pages pointless, and a failure of fn, which may concern one page only.
    return state.db.with([&](DbConnection& connection) -> Result<Inner> {
        if (!connection) return Error(k_database_not_initialized);
        // Wrapping in Inner makes fn's result, error included, the success value of the outer one.
        return Inner(fn(*connection));
    });
}

Result<Result<std::string>> read_page_text(AppState& state, const std::string& page_id) {
    return with_connection(state, [&](sqlite3& db) -> Result<std::string> {
        return page_embedding_text(TRY(blocks_of_page(db, page_id)));
    });
}

// Stores under a short hold of the lock. False when the page left the index meanwhile.
Result<bool> store_vector(AppState& state, const std::string& page_id, const std::vector<float>& vector) {
    // The bytes are built before the lock is taken, to keep the hold short.
    auto blob = embedding_to_bytes(vector);
    // TRY strips the outer layer, so callers see a closed database and a failed write as the same
    // kind of error.
    auto stored = TRY(with_connection(
        state, [&](sqlite3& db) { return store_page_embedding_if_page_exists(db, page_id, blob); }));
    return stored;
}

// Nothing but Unicode white space.
bool is_blank(std::string_view text) { return collapse_whitespace(text).empty(); }

// Sets database_gone only when the connection cannot be had for reading. A failed store is dropped
// silently; if the database has closed, the read for the next page notices it.
void backfill_page(AppState& state, const EmbeddingClient& client, const std::string& page_id, bool& database_gone) {
    auto text = read_page_text(state, page_id);
    if (!text.ok()) {
        database_gone = true;
        return;
    }
    // A page whose rows cannot be read counts as having none, so it is blank and skipped.
    std::string page_text = text.value().ok() ? text.value().value() : std::string();
    if (is_blank(page_text)) return;
    auto vector = request_embedding(client, page_text);
    if (!vector.ok()) {
        std::fprintf(stderr, "[watcher] embedding error for %s: %s\n", page_id.c_str(),
                     vector.error().message().c_str());
        return;
    }
    (void)store_vector(state, page_id, vector.value());
}

}  // namespace

Result<EmbedPagesOutcome> embed_pages(AppState& state, const EmbeddingClient& client,
                                      const std::vector<std::string>& page_ids) {
    EmbedPagesOutcome outcome;
    for (const auto& page_id : page_ids) {
        // A closed database ends the whole call here and the outcome gathered so far is lost. An
        // unreadable page is only recorded in the outcome's errors.
        auto text = TRY(read_page_text(state, page_id));
        if (!text.ok()) {
            outcome.errors.push_back({page_id, text.error().message()});
            continue;
        }
        auto vector = request_embedding(client, text.value());
        if (!vector.ok()) {
            outcome.errors.push_back({page_id, vector.error().message()});
            continue;
        }
        auto stored = store_vector(state, page_id, vector.value());
        // A page that left the index meanwhile gives false, which counts neither as stored nor as
        // an error.
        if (!stored.ok()) outcome.errors.push_back({page_id, stored.error().message()});
        else if (stored.value()) ++outcome.stored;
    }
    return outcome;
}

void embedding_backfill(AppState& state, std::chrono::milliseconds start_delay,
                        const std::function<bool()>& stop_requested) {
    // This sleep cannot be interrupted. EmbeddingBackfill therefore passes zero and does its own
    // wait, which stop() can end.
    if (start_delay.count() > 0) std::this_thread::sleep_for(start_delay);
    auto config = state.copy_config();
    if (!config.ok()) return;
    auto endpoint = embedding_endpoint(config.value());
    if (!endpoint) return;
    EmbeddingClient client = build_embedding_client(*endpoint);

    auto listed = with_connection(state, [](sqlite3& db) { return pages_without_embedding(db); });
    if (!listed.ok()) return;
    // A failed listing counts as an empty one, so the pass ends without a message.
    std::vector<std::string> page_ids = listed.value().ok() ? listed.value().value() : std::vector<std::string>{};
    for (const auto& page_id : page_ids) {
        // Asked once before each page, so a request already under way is finished first. An empty
        // function means the run cannot be stopped.
        if (stop_requested && stop_requested()) return;
        bool database_gone = false;
        backfill_page(state, client, page_id, database_gone);
        if (database_gone) return;
    }
}

// Stricter than embed_pages about reading: with_db gives a single Result, so one unreadable page
// ends the run with an error. Failed requests and stores are collected per page. Unlike the
// back-fill, it also sends blank texts.
Result<SyncResult> fill_embeddings(AppState& state) {
    auto config = TRY(state.copy_config());
    auto endpoint = embedding_endpoint(config);
    if (!endpoint) return Error("no embedding config");
    EmbeddingClient client = build_embedding_client(*endpoint);
    // The steady clock keeps the duration right when the system time is changed during the run.
    auto started = std::chrono::steady_clock::now();

    SyncResult result;
    auto page_ids = TRY(state.with_db([](sqlite3& db) { return pages_without_embedding(db); }));
    for (const auto& page_id : page_ids) {
        auto text = TRY(state.with_db([&](sqlite3& db) -> Result<std::string> {
            return page_embedding_text(TRY(blocks_of_page(db, page_id)));
        }));
        auto vector = request_embedding(client, text);
        if (!vector.ok()) {
            result.errors.push_back({page_id, vector.error().message()});
            continue;
        }
        auto stored = store_vector(state, page_id, vector.value());
        if (!stored.ok()) result.errors.push_back({page_id, stored.error().message()});
        else if (stored.value()) ++result.added;
    }
    auto elapsed = std::chrono::steady_clock::now() - started;
    result.duration_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    return result;
}

}  // namespace halvo
