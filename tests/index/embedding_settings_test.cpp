/*
 * Checks how embedding settings become an endpoint and an index width. resolve_embedding_config
 * chooses between an explicit embedding set and the active cloud provider, filling gaps from
 * environment variables, and embedding_dimensions reduces the same sources to a width the vector
 * table accepts. validate_embedding_dimensions applies the same range but returns an error instead
 * of falling back. The environment belongs to the whole process, so the table tests wrap each case
 * in a ScopedCloudEnv, which also keeps variables set on the machine from changing results.
 */
#include "index/embedding_settings.h"

#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

#include "dev_log/dev_log.h"
#include "support/test_support.h"

namespace halvo {
namespace {

// Saving, clearing and restoring all loop over this list, so a variable that is not in it would
// leak between cases.
constexpr const char* k_env_names[] = {"HALVO_CLOUD_BASE_URL", "HALVO_CLOUD_EMBEDDING_MODEL",
                                       "HALVO_CLOUD_EMBEDDING_DIMENSIONS"};

// Sets the three cloud variables for one case (unset when absent) and restores them afterwards.
class ScopedCloudEnv {
public:
    explicit ScopedCloudEnv(const std::map<std::string, std::string>& values) {
        for (const char* name : k_env_names) {
            // Copied into a string before the variable changes, because the pointer from getenv
            // may not survive setenv or unsetenv.
            if (const char* old = std::getenv(name)) m_saved[name] = old;
            auto it = values.find(name);
            // Absent and empty are different inputs: a name missing from the map is unset, while
            // one mapped to "" is set to an empty value.
            if (it == values.end()) {
                ::unsetenv(name);
            } else {
                ::setenv(name, it->second.c_str(), 1);
            }
        }
    }
    ~ScopedCloudEnv() {
        for (const char* name : k_env_names) {
            // A name that was not saved was unset before the case, so it is removed again and not
            // set to an empty string.
            auto it = m_saved.find(name);
            if (it == m_saved.end()) {
                ::unsetenv(name);
            } else {
                ::setenv(name, it->second.c_str(), 1);
            }
        }
    }

private:
    // Holds only variables that existed when the case began; a missing name means it was unset.
    std::map<std::string, std::string> m_saved;
};

// Key and base URL are optional because a missing value and an empty one resolve differently.
EmbeddingProviderEntry cloud(std::optional<std::string> key, std::optional<std::string> base_url, bool enabled = true) {
    return {"halvo-cloud", std::move(key), std::move(base_url), enabled};
}

// Leaves the explicit embedding set out, since it would win and the providers would not matter.
EmbeddingSources cloud_active(std::vector<EmbeddingProviderEntry> providers) {
    return {std::nullopt, std::string("halvo-cloud"), std::move(providers)};
}

TEST(EmbeddingSettings, ResolveEndpoint) {
    // Model and width differ from the cloud defaults, so the result shows which source was used.
    const EmbeddingEndpoint configured{"http://127.0.0.1:9/v1", "local-model", "k", 384};
    struct Case {
        const char* name;
        EmbeddingSources sources;
        std::map<std::string, std::string> env;
        std::optional<EmbeddingEndpoint> want;
    };
    // A missing base URL is taken from the environment, but an empty one counts as given and stays
    // empty; an empty model variable likewise replaces the default model. Only the first enabled
    // halvo-cloud entry counts: when it has no key the result is empty, even though a second entry
    // has the key "ck". Disabled entries and other kinds are passed over.
    const Case cases[] = {
        {"nothing configured", {}, {}, std::nullopt},
        {"embedding set wins over the provider",
         {configured, std::string("halvo-cloud"), {cloud("ck", "https://cloud")}}, {}, configured},
        {"embedding set with empty fields", {EmbeddingEndpoint{}, std::nullopt, {}}, {}, EmbeddingEndpoint{}},
        {"cloud provider with key and base URL", cloud_active({cloud("ck", "https://cloud")}), {},
         EmbeddingEndpoint{"https://cloud", "text-embedding-3-small", "ck", 1536}},
        {"cloud provider but another active", {std::nullopt, std::string("openai"), {cloud("ck", "https://cloud")}}, {},
         std::nullopt},
        {"no base URL anywhere", cloud_active({cloud("ck", std::nullopt)}), {}, std::nullopt},
        {"base URL from the environment", cloud_active({cloud("ck", std::nullopt)}),
         {{"HALVO_CLOUD_BASE_URL", "https://env"}}, EmbeddingEndpoint{"https://env", "text-embedding-3-small", "ck", 1536}},
        {"invalid UTF-8 base URL", cloud_active({cloud("ck", std::nullopt)}), {{"HALVO_CLOUD_BASE_URL", "https://\xff"}},
         std::nullopt},
        {"empty provider base URL is kept", cloud_active({cloud("ck", "")}), {{"HALVO_CLOUD_BASE_URL", "https://env"}},
         EmbeddingEndpoint{"", "text-embedding-3-small", "ck", 1536}},
        {"model and width from the environment", cloud_active({cloud("ck", "https://cloud")}),
         {{"HALVO_CLOUD_EMBEDDING_MODEL", ""}, {"HALVO_CLOUD_EMBEDDING_DIMENSIONS", "+768"}},
         EmbeddingEndpoint{"https://cloud", "", "ck", 768}},
        {"first enabled provider has no key", cloud_active({cloud(std::nullopt, "https://a"), cloud("ck", "https://b")}),
         {}, std::nullopt},
        {"disabled provider passed over",
         cloud_active({cloud("old", "https://a", false), {"openai", std::string("x"), std::nullopt, true},
                       cloud("ck", "https://b")}),
         {}, EmbeddingEndpoint{"https://b", "text-embedding-3-small", "ck", 1536}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives until the end of the iteration, so the variables are in place for the call below
        // and restored before the next case.
        ScopedCloudEnv env(c.env);
        EXPECT_EQ(resolve_embedding_config(c.sources), c.want);
    }
}

TEST(EmbeddingSettings, CloudWidthFromTheEnvironment) {
    struct Case { const char* value; uint32_t want; };
    // Digits with an optional plus sign are accepted if they fit 32 bits: 4294967295 is kept,
    // while 4294967296 is one too many and gives the default 1536. Spaces on either side, a minus
    // sign or a hex prefix also give 1536. The range of the vector table is not applied at this
    // step.
    const Case cases[] = {
        {"768", 768}, {"+768", 768}, {"768 ", 1536}, {" 768", 1536}, {"-768", 1536}, {"abc", 1536},
        {"", 1536},   {"+", 1536},   {"4294967295", 4294967295u},   {"4294967296", 1536}, {"0x10", 1536},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ScopedCloudEnv env(std::map<std::string, std::string>{{"HALVO_CLOUD_EMBEDDING_DIMENSIONS", c.value}});
        auto endpoint = resolve_embedding_config(cloud_active({cloud("ck", "https://cloud")}));
        // Stops the test before an empty optional is dereferenced below.
        ASSERT_TRUE(endpoint.has_value());
        EXPECT_EQ(endpoint->dimensions, c.want);
    }
}

TEST(EmbeddingSettings, IndexWidth) {
    struct Case {
        const char* name;
        EmbeddingSources sources;
        std::map<std::string, std::string> env;
        uint32_t want;
    };
    // Builds sources with an explicit embedding set in which only the width varies.
    auto configured = [](uint32_t width) {
        return EmbeddingSources{EmbeddingEndpoint{"http://127.0.0.1:9", "m", "k", width}, std::nullopt, {}};
    };
    // The fallback depends on where the width came from: a configured 0 becomes 768, a cloud 0
    // becomes 1536. The upper limit is inclusive, so 8192 is kept and 8193 is replaced. Small
    // widths such as 3 are accepted as they are.
    const Case cases[] = {
        {"no endpoint", {}, {}, 768},
        {"configured width", configured(1024), {}, 1024},
        {"largest accepted width", configured(8192), {}, 8192},
        // Widths the vector table refuses fall back to their source's default.
        {"configured zero", configured(0), {}, 768},
        {"configured too wide", configured(8193), {}, 768},
        {"cloud default", cloud_active({cloud("ck", "https://cloud")}), {}, 1536},
        {"cloud zero", cloud_active({cloud("ck", "https://cloud")}), {{"HALVO_CLOUD_EMBEDDING_DIMENSIONS", "0"}}, 1536},
        {"cloud too wide", cloud_active({cloud("ck", "https://cloud")}),
         {{"HALVO_CLOUD_EMBEDDING_DIMENSIONS", "100000"}}, 1536},
        {"cloud narrow", cloud_active({cloud("ck", "https://cloud")}), {{"HALVO_CLOUD_EMBEDDING_DIMENSIONS", "3"}}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedCloudEnv env(c.env);
        EXPECT_EQ(embedding_dimensions(c.sources), c.want);
    }
}

TEST(EmbeddingSettings, RefusedWidthIsLogged) {
    testing::TempDir dir;
    auto log = dir / "halvo-dev.log";
    install_dev_log_sink(log, std::fopen(log.c_str(), "a"));
    // Zero is outside the accepted range, so the call has to fall back, and the fallback is what
    // writes the log line.
    EmbeddingSources sources{EmbeddingEndpoint{"http://127.0.0.1:9", "m", "k", 0}, std::nullopt, {}};
    EXPECT_EQ(embedding_dimensions(sources), 768u);
    // The search begins at the space before the level, so whatever the line starts with is not
    // compared; the newline at the end shows that fallback is the last field. The sink is still
    // installed while the file is read, so the line must have reached the file by the time the
    // call returns.
    EXPECT_NE(testing::read_file(log).find(
                  " WARN index.embedding_dimensions_invalid dimensions=0 source=embedding.dimensions fallback=768\n"),
              std::string::npos)
        << testing::read_file(log);
}

TEST(EmbeddingSettings, ValidateWidth) {
    struct Case { uint32_t dimensions; bool want_ok; };
    // Both limits are tested from each side: 1 and 8192 pass, 0 and 8193 fail. The largest 32-bit
    // value fails too, although it parses as a cloud width.
    const Case cases[] = {{1, true}, {768, true}, {8192, true}, {0, false}, {8193, false}, {4294967295u, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dimensions);
        auto result = validate_embedding_dimensions(c.dimensions);
        EXPECT_EQ(result.ok(), c.want_ok);
        if (!result.ok()) {
            // The message repeats the refused number, so a width of 0 ends in "got 0".
            EXPECT_EQ(result.error().message(),
                      "embedding dimensions must be between 1 and 8192, got " + std::to_string(c.dimensions));
        }
    }
}

}  // namespace
}  // namespace halvo
