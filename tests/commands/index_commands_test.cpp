// The sync commands on a real vault, a real database and an embedding service on 127.0.0.1.
#include "commands/index_commands.h"

#include <atomic>

#include <gtest/gtest.h>

#include "http/local_server.h"
#include "index/database.h"
#include "notes/notes_fixture.h"

namespace halvo::testing {
namespace {

namespace fs = std::filesystem;

// Calls the sync function directly on the fixture's state, without a command table or a separate
// process, so a test can reach the configuration, the database and its lock.
class IndexCommandsTest : public NotesFixture {
protected:
    // The last value, 3, equals the number of values in the embedding that the test server
    // returns.
    void use_embedding_server(const std::string& base_url) {
        ASSERT_OK(m_state->config.with([&](HalvoConfig& config) {
            config.embedding = EmbeddingConfig{base_url, "test-model", "key", 3};
        }));
    }
    // Any failure gives -1, which count(*) can never return, so a broken query is not mistaken for
    // an empty table. The query runs under the database lock, so it must not be called from inside
    // with_db.
    int64_t count(const std::string& sql) {
        auto counted = m_state->with_db([&](sqlite3&) -> Result<int64_t> {
            auto statement = TRY(m_database->prepare(sql));
            TRY(statement.step());
            return statement.integer(0);
        });
        return counted.ok() ? counted.value() : -1;
    }
    Result<nlohmann::ordered_json> run(VaultSyncCommand command) { return run_vault_sync_command(*m_state, command); }
};

// The duration differs from run to run, so it is dropped before comparing. The ordered JSON type
// keeps the keys in the order they were added, which lets the tests compare plain text.
std::string without_duration(nlohmann::ordered_json reply) {
    reply.erase("duration_ms");
    return reply.dump();
}

TEST_F(IndexCommandsTest, CommandsAnswerTheirResults) {
    write_file(m_temp / "vault" / "a.md", "# A\n\nText\n");
    write_file(m_temp / "vault" / "b.md", "# B\n");
    struct Case {
        VaultSyncCommand command;
        const char* want;
    };
    // The order matters, since the cases share one vault and database. Sync adds both notes, the
    // preserving sync then finds nothing new, and the reindex counts both as added again.
    const Case cases[] = {
        {VaultSyncCommand::Sync, R"({"added":2,"updated":0,"removed":0,"errors":[]})"},
        {VaultSyncCommand::SyncPreservingFiles, R"({"added":0,"updated":0,"removed":0,"errors":[]})"},
        {VaultSyncCommand::Reindex, R"({"added":2,"updated":0,"removed":0,"errors":[]})"},
    };
    for (const auto& c : cases) {
        auto reply = run(c.command);
        ASSERT_OK(reply);
        EXPECT_EQ(without_duration(reply.value()), c.want);
    }
}

TEST_F(IndexCommandsTest, PreservingSyncNeverWritesAndMissingFolderFailsEveryCommand) {
    // The note carries no block ids, so an id written into it would show up in the byte
    // comparison.
    const std::string note = "# New note without ids\n\n- item\n";
    write_file(m_temp / "vault" / "n.md", note);
    ASSERT_OK(run(VaultSyncCommand::SyncPreservingFiles));
    EXPECT_EQ(read_file(m_temp / "vault" / "n.md"), note);

    // Moving the folder away leaves the index filled while the configured path no longer exists.
    fs::rename(m_temp / "vault", m_temp / "away");
    for (auto command : {VaultSyncCommand::Sync, VaultSyncCommand::SyncPreservingFiles, VaultSyncCommand::Reindex}) {
        auto reply = run(command);
        ASSERT_FALSE(reply.ok());
        EXPECT_EQ(reply.error().message(), "notes folder not found: " + (m_temp / "vault").string());
    }
    // The row from the first sync must survive: a missing folder is an error and must not be taken
    // for the deletion of every note.
    EXPECT_EQ(count("SELECT count(*) FROM files"), 1);
}

TEST_F(IndexCommandsTest, ClosedDatabaseAnswersNotInitialized) {
    (void)m_state->db.with([](DbConnection& connection) { (void)connection.release(); });
    // The connection was emptied above while the rest of the state stayed in place, so the command
    // has to notice this itself and answer with an error.
    auto reply = run(VaultSyncCommand::Sync);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().message(), "database not initialized");
}

TEST_F(IndexCommandsTest, PagesAreEmbeddedWithTheDatabaseLockReleased) {
    LocalServer server;
    // Atomic because the handler runs on a server thread while the test's own thread is busy with
    // the sync.
    std::atomic<int> requests{0};
    std::atomic<int> lock_free_during_request{0};
    server.server().Post("/embeddings", [&](const httplib::Request&, httplib::Response& response) {
        ++requests;
        // Taking the database lock here would wait forever if the sync held it during requests.
        if (m_state->with_db([](sqlite3&) -> Result<void> { return {}; }).ok()) ++lock_free_during_request;
        response.set_content(R"({"data":[{"embedding":[0.5,1,2]}]})", "application/json");
    });
    use_embedding_server(server.base_url());
    write_file(m_temp / "vault" / "a.md", "# A\n");
    write_file(m_temp / "vault" / "b.md", "# B\n");

    ASSERT_OK(run(VaultSyncCommand::Sync));
    EXPECT_EQ(requests.load(), 2);
    // Equal to the number of requests, so the lock was free during both of them, not just the
    // first.
    EXPECT_EQ(lock_free_during_request.load(), 2);
    EXPECT_EQ(count("SELECT count(*) FROM blocks_vec"), 2);
    // The join drops vectors whose block is missing or is not a page. Getting 2 here as well as
    // above means that both vectors belong to pages.
    EXPECT_EQ(count("SELECT count(*) FROM blocks_vec v JOIN blocks b ON b.id = v.block_id AND b.is_page = 1"), 2);

    ASSERT_OK(run(VaultSyncCommand::Sync));
    // The counter is never reset, so staying at 2 means that the second sync sent no request.
    EXPECT_EQ(requests.load(), 2) << "unchanged pages are not embedded again";
}

TEST_F(IndexCommandsTest, RefusingEmbeddingServiceNeverFailsTheSync) {
    LocalServer server;
    server.server().Post("/embeddings", [](const httplib::Request&, httplib::Response& response) {
        response.status = 500;
        response.set_content(R"({"error":"no"})", "application/json");
    });
    use_embedding_server(server.base_url());
    write_file(m_temp / "vault" / "a.md", "# A\n");
    write_file(m_temp / "vault" / "b.md", "# B\n");

    ::testing::internal::CaptureStderr();
    auto reply = run(VaultSyncCommand::Sync);
    // Fetched before the assertion, because an early return would leave stderr captured for the
    // tests that follow.
    const std::string errors = ::testing::internal::GetCapturedStderr();
    ASSERT_OK(reply);
    // Embedding failures stay out of the errors list; they are reported on stderr, one message for
    // each note.
    EXPECT_EQ(without_duration(reply.value()), R"({"added":2,"updated":0,"removed":0,"errors":[]})");
    for (const char* name : {"a.md", "b.md"}) {
        EXPECT_NE(errors.find("embedding error for " + (m_temp / "vault" / name).string() + ": "), std::string::npos)
            << errors;
    }
    EXPECT_EQ(count("SELECT count(*) FROM blocks_vec"), 0);
}

}  // namespace
}  // namespace halvo::testing
