// A stand-in embedding service on 127.0.0.1 and small index fixtures for the search and embedding
// tests: pages and blocks inserted with plain SQL into a database made by open_database.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/result.h"
#include "index/database.h"
#include "state/app_state.h"

namespace halvo::testing {

class LocalServer;

// One request the service received.
struct EmbeddingCall {
    std::string input;
    std::string model;
    std::string authorization;
    std::string content_type;
    std::string body;
};

// Answers POST /embeddings. By default {"data":[{"embedding": vector_for(input)}]}; a response body
// set for an input is sent as it is instead. A gate, when closed, holds every request until it is
// opened (or the fixture goes away), so a test can look at the world while a request hangs.
class FakeEmbeddingService {
public:
    FakeEmbeddingService();
    ~FakeEmbeddingService();

    std::string base_url() const;

    // The vector for an input; inputs without one get `default_vector`.
    void set_vector(const std::string& input, std::vector<float> vector);
    void set_default_vector(std::vector<float> vector);
    // The body answered for an input (any status 200), instead of a vector.
    void set_body(const std::string& input, std::string body);

    void close_gate();
    void open_gate();
    // Waits (bounded) until a request is held at the closed gate; answers whether one is.
    bool wait_until_request_held();

    std::vector<EmbeddingCall> calls() const;

private:
    std::string answer(const EmbeddingCall& call);

    std::unique_ptr<LocalServer> m_server;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, std::vector<float>> m_vectors;
    std::map<std::string, std::string> m_bodies;
    std::vector<float> m_default_vector{0, 0, 0};
    std::vector<EmbeddingCall> m_calls;
    bool m_gate_closed = false;
    bool m_stopping = false;
    int m_held = 0;
};

// A fresh index file in `folder` ("index.db") with vectors of `dimensions` values.
Result<Database> open_index(const std::filesystem::path& folder, uint32_t dimensions);

// A second connection to the same file, as the application keeps it (foreign keys on).
Result<DbConnection> open_app_connection(const std::filesystem::path& db_path);

// Inserts a page row and one block per text (positions 1, 2, ...); block ids are page_id + "_b{n}".
void insert_page(sqlite3& db, const std::string& page_id, const std::string& title,
                 const std::vector<std::string>& blocks = {});
void store_vector(sqlite3& db, const std::string& page_id, const std::vector<float>& vector);

// An AppState over `db_path` whose configuration points the embedding endpoint at `base_url`
// (none when empty), with `dimensions` values.
std::shared_ptr<AppState> make_app_state(const std::filesystem::path& folder, const std::filesystem::path& db_path,
                                         const std::string& base_url, uint32_t dimensions);

// Every value of a one-column query, as text.
std::vector<std::string> column_of(sqlite3& db, const std::string& sql);

}  // namespace halvo::testing
