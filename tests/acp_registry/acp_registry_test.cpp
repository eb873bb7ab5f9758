// The registry document's readers, the cache file, and load_acp_registry against a local HTTPS
// registry.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>

#include "acp_registry/acp_registry.h"
#include "core/time_format.h"
#include "http/local_https_server.h"
#include "support/test_support.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using testing::LocalHttpsServer;
using testing::TempDir;
using std::chrono::seconds;

// A registry service whose answer each test sets; counts the requests it gets.
class RegistryService {
public:
    // Points the registry address and the CA file at this service through environment variables,
    // which are shared by the whole process. Keep one instance alive at a time: the destructor of
    // one would take the address away from another.
    RegistryService() {
        m_https.server().Get("/registry/v1/latest/registry.json", [this](const httplib::Request&, httplib::Response& res) {
            // Counted before the reply is built, so requests answered with an error status count
            // too. The handler does not run on the test's thread, hence the atomic counter and the
            // lock.
            ++requests;
            // Status and body are read under one lock, so a reply cannot pair the status of one
            // answer() with the body of another.
            std::lock_guard lock(m_mutex);
            res.status = m_status;
            res.set_content(m_body, "application/json");
        });
        ::setenv("HALVO_ACP_REGISTRY_URL", m_https.url("/registry/v1/latest/registry.json").c_str(), 1);
        ::setenv("HALVO_ACP_CA_FILE", LocalHttpsServer::ca_file().c_str(), 1);
    }
    // Also undoes unreachable(), which overwrites the same address variable.
    ~RegistryService() {
        ::unsetenv("HALVO_ACP_REGISTRY_URL");
        ::unsetenv("HALVO_ACP_CA_FILE");
    }
    // Takes effect from the next request and stays until it is called again.
    void answer(int status, std::string body) {
        std::lock_guard lock(m_mutex);
        m_status = status;
        m_body = std::move(body);
    }
    // Points the registry address at a port where nothing listens.
    static void unreachable() { ::setenv("HALVO_ACP_REGISTRY_URL", "https://127.0.0.1:1/registry.json", 1); }

    // Adds up over the life of the service; a test that counts per case sets it back to 0.
    std::atomic<int> requests{0};

private:
    LocalHttpsServer m_https;
    std::mutex m_mutex;
    int m_status = 200;
    // The answer until a test calls answer(): a valid registry whose version tells it apart from
    // the "cached" one.
    std::string m_body = R"({"version":"fresh","agents":[]})";
};

// Writes a cache by hand, so the loading tests do not lean on the program's own writer. It is
// compact and leaves out optional keys, which the reader must accept. Its one agent distinguishes
// it from the fresh registry, which has none.
std::string cache_text(std::string_view version, std::string_view fetched_at) {
    return "{\"version\": \"" + std::string(version) + "\", \"fetchedAt\": \"" + std::string(fetched_at) +
           "\", \"agents\": [{\"id\": \"a\", \"name\": \"A\", \"version\": \"1\", \"description\": \"d\"}]}";
}

// The offset is signed: stamp(-seconds(86399)) is 86,399 seconds ago, counted from the moment of
// the call.
std::string stamp(std::chrono::system_clock::duration from_now) {
    return format_rfc3339(std::chrono::system_clock::now() + from_now);
}

// A cache younger than 86,400 seconds, one day, is answered without a request. An older one is
// fetched anew, and still serves as the fallback if that fails.
TEST(AcpRegistryLoad, CacheFreshnessDecidesWhetherToFetch) {
    RegistryService service;
    struct Case {
        const char* name;
        std::string fetched_at;
        int status;  // of the service
        bool fetches;
        const char* version;  // answered
    };
    // The stamps are taken when the table is built and go on ageing. The first row has one second
    // to spare, so it should stay first. The years 2999 and 0001 lie outside a 64-bit nanosecond
    // clock, so the age must be worked out without overflow. A stamp that cannot be parsed counts
    // as old, not as an error.
    const Case cases[] = {
        {"86,399 s old", stamp(-seconds(86399)), 200, false, "cached"},
        {"86,400 s old", stamp(-seconds(86400)), 200, true, "fresh"},
        {"in the future", stamp(seconds(3600)), 200, false, "cached"},
        {"other offset, fresh", "2999-01-01T00:00:00.5-05:00", 200, false, "cached"},
        {"far past", "0001-01-01T00:00:00Z", 200, true, "fresh"},
        {"unparsable, fetch works", "", 200, true, "fresh"},
        {"unparsable, fetch fails", "", 503, true, "cached"},
        {"old, fetch fails", stamp(-seconds(7 * 86400)), 500, true, "cached"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder per row, since a successful fetch rewrites the cache file.
        TempDir data;
        testing::write_file(registry_cache_path(data.path()), cache_text("cached", c.fetched_at));
        // Without "agents" the document is still valid, and the written file must show an empty
        // list for it.
        service.answer(c.status, R"({"version":"fresh"})");
        service.requests = 0;
        ASSERT_OK_AND_ASSIGN(auto cache, load_acp_registry(data.path(), false));
        // Exactly one request even for the 500 and 503 rows: a failed fetch is not repeated.
        EXPECT_EQ(service.requests.load(), c.fetches ? 1 : 0);
        EXPECT_EQ(cache.version, c.version);
        if (std::string_view(c.version) == "fresh") {
            EXPECT_TRUE(cache.fetchedAt.ends_with("+00:00")) << cache.fetchedAt;
            // Compares the file byte for byte: two-space indent, fixed key order, no newline at
            // the end, and the same stamp that the caller received.
            EXPECT_EQ(testing::read_file(registry_cache_path(data.path())),
                      "{\n  \"version\": \"fresh\",\n  \"fetchedAt\": \"" + cache.fetchedAt + "\",\n  \"agents\": []\n}");
        }
    }
}

TEST(AcpRegistryLoad, RefreshFetchesAndFallsBackToACacheOfAnyAge) {
    RegistryService service;
    TempDir data;
    const std::string week_old = stamp(-seconds(7 * 86400));
    testing::write_file(registry_cache_path(data.path()), cache_text("cached", week_old));
    // A fresh cache does not stop a refresh.
    ASSERT_OK_AND_ASSIGN(auto fetched, load_acp_registry(data.path(), true));
    EXPECT_EQ(fetched.version, "fresh");
    EXPECT_EQ(service.requests.load(), 1);

    // The fetch above replaced the file with the fresh registry, so the old one has to be put back
    // before the fallback can be tested.
    testing::write_file(registry_cache_path(data.path()), cache_text("cached", week_old));
    // Changes the address alone; the service keeps running but is no longer asked.
    RegistryService::unreachable();
    ASSERT_OK_AND_ASSIGN(auto cached, load_acp_registry(data.path(), true));
    EXPECT_EQ(cached.version, "cached");
    // The fallback keeps its original stamp. A new one would make week-old data look fresh to the
    // next load.
    EXPECT_EQ(cached.fetchedAt, week_old);
    ASSERT_EQ(cached.agents.size(), 1u);
}

TEST(AcpRegistryLoad, FailedFetchWithoutCacheNamesTheFailure) {
    RegistryService service;
    struct Case {
        int status;
        const char* body;
        const char* message;
    };
    // The first two rows carry a valid body, so the status must be judged before the body. Text
    // that is not JSON and JSON with a required field missing (the agent has no description) give
    // the same message.
    const Case cases[] = {
        {404, R"({"version":"fresh"})", "ACP registry returned an error status"},
        {503, R"({"version":"fresh"})", "ACP registry returned an error status"},
        {200, "<html>not json</html>", "decoding ACP registry response"},
        {200, R"({"version":"v","agents":[{"id":"a","name":"A","version":"1"}]})", "decoding ACP registry response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        TempDir data;
        service.answer(c.status, c.body);
        auto loaded = load_acp_registry(data.path(), false);
        ASSERT_FALSE(loaded.ok());
        EXPECT_EQ(loaded.error().message(), c.message);
        // A failed fetch must leave no file behind, because a later load would take it for a
        // cache.
        EXPECT_FALSE(fs::exists(registry_cache_path(data.path())));
    }
    TempDir data;
    // Comes after the table, since the address stays changed for the rest of the test.
    RegistryService::unreachable();
    auto loaded = load_acp_registry(data.path(), false);
    ASSERT_FALSE(loaded.ok());
    // The message is the outermost context; the chain has to hold at least one more entry below
    // it.
    EXPECT_EQ(loaded.error().message(), "fetching ACP registry");
    EXPECT_GT(loaded.error().chain().size(), 1u);  // the transport's reason stays below
}

// A cache that is not valid JSON is an error, not a missing cache. This differs from a readable
// cache with a bad stamp, which simply leads to a fetch.
TEST(AcpRegistryLoad, AnUnreadableCacheFailsUntilARefreshReplacesIt) {
    RegistryService service;
    TempDir data;
    const fs::path path = registry_cache_path(data.path());
    testing::write_file(path, "{not json");
    auto stale = load_acp_registry(data.path(), false);
    ASSERT_FALSE(stale.ok());
    EXPECT_EQ(stale.error().message(), "parsing registry cache at " + path.string());
    // The load stopped at the broken file without asking the registry.
    EXPECT_EQ(service.requests.load(), 0);

    // The refresh fails and falls back to the file, so the error returned is the file's and not
    // the HTTP status.
    service.answer(500, "");
    auto failing = load_acp_registry(data.path(), true);
    ASSERT_FALSE(failing.ok());
    EXPECT_EQ(failing.error().message(), "parsing registry cache at " + path.string());

    // A successful refresh does not need the old file to be readable and overwrites it. The plain
    // load that follows then reads what was written.
    service.answer(200, R"({"version":"fresh"})");
    ASSERT_OK_AND_ASSIGN(auto replaced, load_acp_registry(data.path(), true));
    EXPECT_EQ(replaced.version, "fresh");
    ASSERT_OK_AND_ASSIGN(auto again, load_acp_registry(data.path(), false));
    EXPECT_EQ(again, replaced);

    // The byte 0xFF does not occur in UTF-8. The text is checked before the JSON parser sees it,
    // so the message says "reading" and not "parsing".
    testing::write_file(path, "{\"version\": \"\xff\"}");
    auto not_utf8 = read_registry_cache(data.path());
    ASSERT_FALSE(not_utf8.ok());
    EXPECT_EQ(not_utf8.error().message(), "reading registry cache at " + path.string());
}

// Fixes which departures from the expected shape make the whole document invalid; one bad agent is
// enough.
TEST(AcpRegistryRecords, DocumentValidity) {
    struct Case {
        const char* name;
        const char* document;
        bool valid;
    };
    // Absent and null are different things. "agents" and "args" may be left out but not be null,
    // while "repository" and "binary" may be null. A repeated known key such as "id" is refused,
    // but a repeated unknown key is ignored. After the closing brace only blanks may follow.
    const Case cases[] = {
        {"no agents", R"({"version":"1"})", true},
        {"agents null", R"({"version":"1","agents":null})", false},
        {"no version", R"({"agents":[]})", false},
        {"minimal agent", R"({"version":"1","agents":[{"id":"a","name":"A","version":"1","description":"d"}]})", true},
        {"agent without description", R"({"version":"1","agents":[{"id":"a","name":"A","version":"1"}]})", false},
        {"repository null", R"({"version":"1","agents":[{"id":"a","name":"A","version":"1","description":"d","repository":null}]})", true},
        {"name a number", R"({"version":"1","agents":[{"id":"a","name":5,"version":"1","description":"d"}]})", false},
        {"id given twice", R"({"version":"1","agents":[{"id":"a","id":"b","name":"A","version":"1","description":"d"}]})", false},
        {"unknown key twice", R"({"version":"1","x":1,"x":2})", true},
        {"distribution null", R"({"version":"1","agents":[{"id":"a","name":"A","version":"1","description":"d","distribution":null}]})", false},
        {"binary null", R"({"version":"1","agents":[{"id":"a","name":"A","version":"1","description":"d","distribution":{"binary":null}}]})", true},
        {"binary without cmd", R"({"version":"1","agents":[{"id":"a","name":"A","version":"1","description":"d","distribution":{"binary":{"k":{"archive":"https://x"}}}}]})", false},
        {"npx without package", R"({"version":"1","agents":[{"id":"a","name":"A","version":"1","description":"d","distribution":{"npx":{"args":[]}}}]})", false},
        {"args null", R"({"version":"1","agents":[{"id":"a","name":"A","version":"1","description":"d","distribution":{"npx":{"package":"p","args":null}}}]})", false},
        {"env value a number", R"({"version":"1","agents":[{"id":"a","name":"A","version":"1","description":"d","distribution":{"npx":{"package":"p","env":{"A":1}}}}]})", false},
        {"trailing text", R"({"version":"1"} x)", false},
        {"trailing blanks", "{\"version\":\"1\"} \n\t", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(registry_response_from_text(c.document).ok(), c.valid);
    }
}

TEST(AcpRegistryRecords, CacheFileLayoutAndRoundTrip) {
    // Unknown keys appear at several levels and must be dropped. "b" stands before "a" to show
    // that agents keep the document's order instead of being sorted.
    const char* document = R"({"version":"2026.1","extra":{"deep":[1]},"agents":[
        {"id":"b","name":"B","version":"2","description":"second","unknown":true,
         "distribution":{"binary":{"linux-x86_64":{"archive":"https://h/b.tgz","cmd":"./b","args":["--acp"],"env":{"K":"1","K":"2"},"more":0}},
                         "npx":{"package":"@s/b","x":null}}},
        {"id":"a","name":"A","version":"1","description":"first","repository":null,"icon":"i.svg"}]})";
    ASSERT_OK_AND_ASSIGN(auto response, registry_response_from_text(document));
    ASSERT_EQ(response.agents.size(), 2u);
    // Keys inside env are data, not fields: a repeated "K" is accepted and the last value wins,
    // unlike a repeated "id".
    EXPECT_EQ(response.agents[0].distribution.binary->at("linux-x86_64").env.at("K"), "2");
    // A fixed stamp makes the expected text below predictable.
    RegistryCache cache{.version = response.version, .fetchedAt = "2026-04-29T08:15:30.120+00:00", .agents = response.agents};
    const std::string text = registry_cache_to_text(cache);
    // Missing optional values are written as null, missing args and env as [] and {}, so the keys
    // are the same for each agent. Changing this layout changes the files users already have on
    // disk.
    EXPECT_EQ(text, R"({
  "version": "2026.1",
  "fetchedAt": "2026-04-29T08:15:30.120+00:00",
  "agents": [
    {
      "id": "b",
      "name": "B",
      "version": "2",
      "description": "second",
      "repository": null,
      "website": null,
      "icon": null,
      "distribution": {
        "binary": {
          "linux-x86_64": {
            "archive": "https://h/b.tgz",
            "cmd": "./b",
            "args": [
              "--acp"
            ],
            "env": {
              "K": "2"
            }
          }
        },
        "npx": {
          "package": "@s/b",
          "args": [],
          "env": {}
        },
        "uvx": null
      }
    },
    {
      "id": "a",
      "name": "A",
      "version": "1",
      "description": "first",
      "repository": null,
      "website": null,
      "icon": "i.svg",
      "distribution": {
        "binary": null,
        "npx": null,
        "uvx": null
      }
    }
  ]
})");
    // The writer's own nulls, as in "website" or "uvx", must be accepted by the reader, and
    // nothing may be lost on the way.
    ASSERT_OK_AND_ASSIGN(auto read_back, registry_cache_from_text(text));
    EXPECT_EQ(read_back, cache);
}

TEST(AcpRegistryRecords, Rfc3339Stamps) {
    using namespace std::chrono;
    // sys_days counts in UTC, so base does not depend on the machine's time zone.
    const auto base = sys_days(year(2026) / 4 / 29) + hours(8) + minutes(15) + seconds(30);
    struct Case {
        const char* text;
        // nullopt means the text must be refused.
        std::optional<system_clock::time_point> want;
    };
    // An offset is subtracted: 10:15:30+02:00 is 08:15:30 UTC. Lower-case "t" and "z" are
    // accepted, and ".5" is 500 ms. A 64-bit nanosecond clock spans roughly the years 1677 to
    // 2262, so 9999 and 0001 are clamped to its ends. Refused are a blank instead of "T", 30
    // February, a missing offset and a dot without digits.
    const Case cases[] = {
        {"2026-04-29T08:15:30+00:00", base},
        {"2026-04-29T08:15:30Z", base},
        {"2026-04-29T10:15:30+02:00", base},
        {"2026-04-29t08:15:30.5z", base + milliseconds(500)},
        {"2026-04-29T08:15:30.123456789+00:00", base + nanoseconds(123456789)},
        {"9999-12-31T23:59:59Z", system_clock::time_point::max()},
        {"0001-01-01T00:00:00Z", system_clock::time_point::min()},
        {"", std::nullopt},
        {"2026-04-29 08:15:30Z", std::nullopt},
        {"2026-02-30T08:15:30Z", std::nullopt},
        {"2026-04-29T08:15:30", std::nullopt},
        {"2026-04-29T08:15:30.+00:00", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_rfc3339(c.text), c.want);
    }
}

}  // namespace
}  // namespace halvo
