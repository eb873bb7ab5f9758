/*
 * Plays the embedding service on a local HTTP server and provides helpers that fill and read a
 * test index. The request handler turns each request into an EmbeddingCall and passes it to
 * answer, which records it, may hold it at the gate, and then picks the response. Tests and server
 * threads share the recorded calls, the prepared answers and the gate state under m_mutex, and
 * m_changed signals a held request, an opened gate or the shutdown. The database helpers report
 * failures through gtest.
 */
#include "index/embedding_service_fixture.h"

#include <chrono>

#include <sqlite3.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "http/local_server.h"
#include "index/embedding_client.h"
#include "index/embedding_store.h"
#include "index/open_database.h"
#include "index/sqlite_connection.h"

namespace halvo::testing {

FakeEmbeddingService::FakeEmbeddingService() : m_server(std::make_unique<LocalServer>()) {
    m_server->server().Post("/embeddings", [this](const httplib::Request& req, httplib::Response& res) {
        EmbeddingCall call;
        call.body = req.body;
        call.authorization = req.get_header_value("Authorization");
        call.content_type = req.get_header_value("Content-Type");
        // With exceptions turned off, malformed JSON yields a discarded value that is not an
        // object. Input and model then stay empty while body keeps the raw text.
        auto parsed = nlohmann::json::parse(req.body, nullptr, false);
        if (parsed.is_object()) {
            call.input = parsed.value("input", "");
            call.model = parsed.value("model", "");
        }
        res.set_content(answer(call), "application/json");
    });
}

// A handler held at the gate would keep the server from stopping, so the flag is set and the
// waiters are woken first. The lock must be released before the server goes, because a woken
// handler needs it to finish.
FakeEmbeddingService::~FakeEmbeddingService() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    // Reset by hand because m_server is declared first and would otherwise be destroyed last,
    // after the mutex and maps its handlers use.
    m_server.reset();
}

std::string FakeEmbeddingService::base_url() const { return m_server->base_url(); }

void FakeEmbeddingService::set_vector(const std::string& input, std::vector<float> vector) {
    std::lock_guard lock(m_mutex);
    m_vectors[input] = std::move(vector);
}

void FakeEmbeddingService::set_default_vector(std::vector<float> vector) {
    std::lock_guard lock(m_mutex);
    m_default_vector = std::move(vector);
}

void FakeEmbeddingService::set_body(const std::string& input, std::string body) {
    std::lock_guard lock(m_mutex);
    m_bodies[input] = std::move(body);
}

void FakeEmbeddingService::close_gate() {
    std::lock_guard lock(m_mutex);
    m_gate_closed = true;
}

void FakeEmbeddingService::open_gate() {
    {
        std::lock_guard lock(m_mutex);
        m_gate_closed = false;
    }
    m_changed.notify_all();
}

// Returns at once if a request is already held, so one that arrived before this call is not
// missed. False means that 20 seconds passed without one.
bool FakeEmbeddingService::wait_until_request_held() {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_held > 0; });
}

std::vector<EmbeddingCall> FakeEmbeddingService::calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
}

std::string FakeEmbeddingService::answer(const EmbeddingCall& call) {
    std::unique_lock lock(m_mutex);
    // Recorded before the gate, so calls() also counts a request that is still being held.
    m_calls.push_back(call);
    if (m_gate_closed) {
        ++m_held;
        // Tests and held handlers wait on the same condition variable, so all are woken and each
        // checks its own predicate.
        m_changed.notify_all();
        // Waiting releases the mutex, which lets a test call calls(), change answers or open the
        // gate meanwhile.
        m_changed.wait(lock, [&] { return !m_gate_closed || m_stopping; });
        --m_held;
    }
    // Looked up after the gate, so an answer set while the request was held still applies. A body
    // wins over a vector set for the same input.
    if (auto body = m_bodies.find(call.input); body != m_bodies.end()) return body->second;
    auto vector = m_vectors.find(call.input);
    const auto& values = vector != m_vectors.end() ? vector->second : m_default_vector;
    // The innermost braces are a key and its value, the next pair makes the object, and the outer
    // pair makes the list with one element.
    return nlohmann::json{{"data", {{{"embedding", values}}}}}.dump();
}

Result<Database> open_index(const std::filesystem::path& folder, uint32_t dimensions) {
    return open_database(folder / "index.db", dimensions);
}

Result<DbConnection> open_app_connection(const std::filesystem::path& db_path) {
    sqlite3* handle = nullptr;
    // Opened without the create flag, so a missing file is an error and not a new empty database.
    int rc = sqlite3_open_v2(db_path.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr);
    // SQLite can return a handle even when opening fails. Wrapping it before the check gives it an
    // owner on both paths.
    DbConnection connection(handle);
    if (rc != SQLITE_OK) return sqlite_error(handle);
    // Both settings belong to a connection, not to the file, so they are set on each one. The
    // timeout waits up to five seconds for a lock that another connection holds.
    TRY(execute_statements(*handle, "PRAGMA foreign_keys=ON; PRAGMA busy_timeout=5000;"));
    return connection;
}

// A failed ASSERT leaves only this helper; the calling test carries on with the failure recorded.
void insert_page(sqlite3& db, const std::string& page_id, const std::string& title,
                 const std::vector<std::string>& blocks) {
    auto page = prepare_statement(
        db, "INSERT INTO blocks(id, page_id, content, block_type, is_page, position) VALUES (?1, ?1, ?2, 'page', 1, 0)");
    ASSERT_TRUE(page.ok()) << page.error().to_string();
    ASSERT_TRUE(page->bind_all({page_id, title}).ok());
    ASSERT_TRUE(page->run().ok()) << sqlite3_errmsg(&db);
    for (size_t i = 0; i < blocks.size(); ++i) {
        auto block = prepare_statement(
            db, "INSERT INTO blocks(id, page_id, parent_id, content, position) VALUES (?1, ?2, NULL, ?3, ?4)");
        ASSERT_TRUE(block.ok());
        // The page row has position 0, so blocks count from 1: the first block of "pg_a" is
        // "pg_a_b1" at position 1.
        ASSERT_TRUE(block->bind_all({page_id + "_b" + std::to_string(i + 1), page_id, blocks[i], int64_t(i + 1)}).ok());
        ASSERT_TRUE(block->run().ok()) << sqlite3_errmsg(&db);
    }
}

void store_vector(sqlite3& db, const std::string& page_id, const std::vector<float>& vector) {
    auto stored = store_page_embedding(db, page_id, embedding_to_bytes(vector));
    ASSERT_TRUE(stored.ok()) << stored.error().to_string();
}

std::shared_ptr<AppState> make_app_state(const std::filesystem::path& folder, const std::filesystem::path& db_path,
                                         const std::string& base_url, uint32_t dimensions) {
    HalvoConfig config;
    if (!base_url.empty()) config.embedding = EmbeddingConfig{base_url, "test-model", "sk-test", dimensions};
    DbConnection connection;
    if (!db_path.empty()) {
        auto opened = open_app_connection(db_path);
        // ASSERT cannot be used in a function that returns a value. After a failure the state is
        // still built, with an unopened connection.
        EXPECT_TRUE(opened.ok()) << opened.error().to_string();
        if (opened.ok()) connection = std::move(opened).release_value();
    }
    return std::make_shared<AppState>(folder / ".halvo.json", folder, std::move(connection), std::move(config));
}

std::vector<std::string> column_of(sqlite3& db, const std::string& sql) {
    std::vector<std::string> out;
    auto statement = prepare_statement(db, sql);
    EXPECT_TRUE(statement.ok()) << sql;
    if (!statement.ok()) return out;
    while (true) {
        auto row = statement->step();
        EXPECT_TRUE(row.ok()) << sql;
        // Stops at the end of the rows or at an error; after an error the rows read so far are
        // returned.
        if (!row.ok() || !*row) break;
        const unsigned char* text = sqlite3_column_text(statement->handle(), 0);
        // The text pointer is valid only until the next step, so it is copied here. SQL NULL
        // becomes the word "NULL" to keep one entry per row.
        out.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
    }
    return out;
}

}  // namespace halvo::testing
