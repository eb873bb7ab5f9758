// The secret store through its file back end, and the choice of back end and file from the
// environment. The keychain back end has its own test under a private session bus.
#include "secure_storage/secret_store.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "core/read_file.h"
#include "secure_storage/age_format.h"
#include "secure_storage/age_secrets_file.h"
#include "secure_storage/secret_backend.h"
#include "secure_storage/secret_env.h"

namespace halvo::testing {
namespace {

namespace fs = std::filesystem;

// The plaintext of the secrets file, decrypted with the codec itself.
std::string plaintext_of(const fs::path& path, std::string_view passphrase) {
    std::string file = MUST(read_file_bytes(path));
    AgeHeader header = MUST(parse_age_header(file));
    std::string key = MUST(unwrap_scrypt_file_key(header, passphrase));
    return MUST(decrypt_age_payload(file, header.payload_offset, key));
}

// Writes a secrets file whose plaintext is `json`, encrypted with `passphrase`.
void write_secrets_plaintext(const fs::path& path, std::string_view json, std::string_view passphrase) {
    AgeWriter writer = MUST(AgeWriter::begin(passphrase, 10));
    MUST(writer.write(json));
    write_file(path, MUST(writer.finish()));
}

TEST(SecretBackendChoice, FollowsTheVariables) {
    struct Case {
        std::optional<std::string> backend;
        std::optional<std::string> passphrase;
        SecretBackend want;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, SecretBackend::Keychain},
        {std::nullopt, "pw", SecretBackend::Age},
        {std::nullopt, "   ", SecretBackend::Keychain},
        {std::nullopt, "\xff\xfe", SecretBackend::Keychain},
        {" Keychain ", "pw", SecretBackend::Keychain},
        {"\u00a0keychain\t", "pw", SecretBackend::Keychain},
        {"AGE", std::nullopt, SecretBackend::Age},
        {"file", "pw", SecretBackend::Age},
        {"file", std::nullopt, SecretBackend::Keychain},
        {"\xff", "pw", SecretBackend::Age},
        {"", std::nullopt, SecretBackend::Keychain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.backend ? *c.backend : "<unset>") + " / " + (c.passphrase ? *c.passphrase : "<unset>"));
        ScopedEnv env;
        if (c.backend) env.set("HALVO_SECRET_BACKEND", *c.backend);
        else env.unset("HALVO_SECRET_BACKEND");
        if (c.passphrase) env.set("HALVO_SECRETS_PASSPHRASE", *c.passphrase);
        else env.unset("HALVO_SECRETS_PASSPHRASE");
        EXPECT_EQ(secret_backend(), c.want);
    }
}

TEST(SecretBackendChoice, PassphraseIsTrimmedAndMustNotBeBlank) {
    ScopedEnv env;
    env.unset("HALVO_SECRETS_PASSPHRASE");
    EXPECT_EQ(secrets_passphrase().error().message(), k_passphrase_unset_text);
    env.set("HALVO_SECRETS_PASSPHRASE", "\xc3\x28");
    EXPECT_EQ(secrets_passphrase().error().message(), k_passphrase_unset_text);
    env.set("HALVO_SECRETS_PASSPHRASE", " \t ");
    EXPECT_EQ(secrets_passphrase().error().message(), k_passphrase_blank_text);
    env.set("HALVO_SECRETS_PASSPHRASE", "  two words \n");
    EXPECT_EQ(secrets_passphrase().value(), "two words");
}

TEST(SecretBackendChoice, FilePathPrefersVariableThenSlotThenDataFolder) {
    ScopedEnv env;
    env.set("XDG_DATA_HOME", "/xdg/data");
    std::optional<fs::path> saved = *lock_app_data_dir();
    *lock_app_data_dir() = std::nullopt;

    env.set("HALVO_SECRETS_FILE", "   ");
    EXPECT_EQ(secrets_file_path(), fs::path("/xdg/data/app.halvo.desktop/.halvo.secrets.age"));
    *lock_app_data_dir() = fs::path("/slot/folder");
    EXPECT_EQ(secrets_file_path(), fs::path("/slot/folder/.halvo.secrets.age"));
    env.set("HALVO_SECRETS_FILE", " rel/s.age ");
    EXPECT_EQ(secrets_file_path(), fs::path("rel/s.age"));
    env.unset("HALVO_SECRETS_FILE");
    EXPECT_EQ(secrets_file_path(), fs::path("/slot/folder/.halvo.secrets.age"));

    *lock_app_data_dir() = saved;
}

TEST_F(SecretsFileTest, StoresReadsAndRemovesSecrets) {
    EXPECT_EQ(get_secret("speech", "openai_api_key").value(), std::nullopt);
    EXPECT_FALSE(fs::exists(secrets_path())) << "a read creates nothing";

    ASSERT_OK(set_secret("speech", "openai_api_key", "  sk-with-blanks "));
    ASSERT_OK(set_secret("telegram", "bot_token", "123:abc"));
    EXPECT_EQ(get_secret("speech", "openai_api_key").value(), "  sk-with-blanks ");
    EXPECT_EQ(plaintext_of(secrets_path(), "test passphrase"),
              "{\n  \"version\": 1,\n  \"entries\": {\n    \"secret:speech:openai_api_key\": \"  sk-with-blanks \",\n"
              "    \"secret:telegram:bot_token\": \"123:abc\"\n  }\n}");
    struct stat info {};
    ASSERT_EQ(::stat(secrets_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    ASSERT_OK(set_secret("speech", "openai_api_key", " \t "));
    EXPECT_EQ(get_secret("speech", "openai_api_key").value(), std::nullopt);
    ASSERT_OK(delete_secret("telegram", "bot_token"));
    ASSERT_OK(delete_secret("telegram", "bot_token"));
    EXPECT_EQ(plaintext_of(secrets_path(), "test passphrase"), "{\n  \"version\": 1,\n  \"entries\": {}\n}");
}

TEST_F(SecretsFileTest, DeletingFromNoFileWritesAnEmptyStore) {
    ASSERT_OK(delete_secret("speech", "groq_api_key"));
    EXPECT_EQ(plaintext_of(secrets_path(), "test passphrase"), "{\n  \"version\": 1,\n  \"entries\": {}\n}");
}

TEST_F(SecretsFileTest, ProviderVariablesAreReadInOneLoad) {
    ASSERT_OK(update_age_secrets({{"provider:codex:OPENAI_API_KEY", "k1"},
                                  {"provider:codex:EXTRA", "first"},
                                  {"provider:codex:EXTRA", "second"},
                                  {"provider:other:OPENAI_API_KEY", "k2"}}));
    auto env = get_provider_auth_env("codex", {"OPENAI_API_KEY", "EXTRA", "MISSING"});
    ASSERT_OK(env);
    EXPECT_EQ(env.value(), (std::map<std::string, std::string>{{"EXTRA", "second"}, {"OPENAI_API_KEY", "k1"}}));
    EXPECT_EQ(get_provider_auth_env("codex", {}).value(), (std::map<std::string, std::string>{}));

    this->env.set("HALVO_SECRETS_PASSPHRASE", "other");
    auto failed = get_provider_auth_env("codex", {});
    ASSERT_FALSE(failed.ok()) << "an empty list still reads the file";
    EXPECT_EQ(failed.error().message(), "decrypting " + secrets_path().string() + " failed: incorrect passphrase");
}

TEST_F(SecretsFileTest, WrongPassphraseFailsEveryCallAndWritesNothing) {
    ASSERT_OK(set_secret("speech", "groq_api_key", "gsk"));
    const std::string before = read_file(secrets_path());
    env.set("HALVO_SECRETS_PASSPHRASE", "wrong");
    const std::string want = "decrypting " + secrets_path().string() + " failed: incorrect passphrase";
    EXPECT_EQ(get_secret("speech", "groq_api_key").error().message(), want);
    EXPECT_EQ(set_secret("speech", "groq_api_key", "new").error().message(), want);
    EXPECT_EQ(delete_secret("speech", "groq_api_key").error().message(), want);
    EXPECT_EQ(read_file(secrets_path()), before);
}

TEST_F(SecretsFileTest, WithoutUsablePassphraseReadsFindNothingAndWritesFail) {
    env.set("HALVO_SECRET_BACKEND", "age");
    env.unset("HALVO_SECRETS_PASSPHRASE");
    EXPECT_EQ(get_secret("speech", "openai_api_key").value(), std::nullopt);
    EXPECT_EQ(set_secret("speech", "openai_api_key", "k").error().message(), k_passphrase_unset_text);
    EXPECT_TRUE(fs::is_directory(secrets_path().parent_path())) << "the folder is made before the passphrase is asked";
    EXPECT_FALSE(fs::exists(secrets_path()));
    env.set("HALVO_SECRETS_PASSPHRASE", "   ");
    EXPECT_EQ(set_secret("speech", "openai_api_key", "k").error().message(), k_passphrase_blank_text);
}

TEST_F(SecretsFileTest, RecordIsReadStrictlyAndVersionKept) {
    const std::string path = secrets_path().string();
    struct Case {
        const char* json;
        std::string want;  // empty: loads
    };
    const Case cases[] = {
        {R"({"version": 7, "entries": {"secret:a:b": "v"}, "extra": [1]})", ""},
        {R"({"version": 1})", "parsing decrypted " + path + " failed: missing field `entries` at line 1 column 14"},
        {R"({"version": 1, "entries": {}, "version": 2})",
         "parsing decrypted " + path + " failed: duplicate field `version` at line 1 column 39"},
        {R"({"version": 1, "entries": {"a": 5}})",
         "parsing decrypted " + path + " failed: invalid type: integer `5`, expected a string at line 1 column 33"},
        {R"({"version": -1, "entries": {}})",
         "parsing decrypted " + path + " failed: invalid value: integer `-1`, expected u32 at line 1 column 14"},
        {"[]", "parsing decrypted " + path + " failed: invalid type: sequence, expected struct AgeSecretsStore at line 1 column 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        write_secrets_plaintext(secrets_path(), c.json, "test passphrase");
        auto store = load_age_secrets_store();
        if (c.want.empty()) {
            ASSERT_OK(store);
            EXPECT_EQ(store->version, 7u);
        } else {
            ASSERT_FALSE(store.ok());
            EXPECT_EQ(store.error().message(), c.want);
        }
    }
    write_secrets_plaintext(secrets_path(), cases[0].json, "test passphrase");
    ASSERT_OK(set_secret("x", "y", "z"));
    EXPECT_EQ(plaintext_of(secrets_path(), "test passphrase"),
              "{\n  \"version\": 7,\n  \"entries\": {\n    \"secret:a:b\": \"v\",\n    \"secret:x:y\": \"z\"\n  }\n}");
}

TEST_F(SecretsFileTest, FileThatIsNotAgeOrCannotBeRead) {
    const std::string path = secrets_path().string();
    write_file(secrets_path(), "plain text\n");
    EXPECT_EQ(get_secret("a", "b").error().message(),
              "opening age secrets file " + path + " failed: missing age-encryption.org/v1 version line");
    fs::remove(secrets_path());
    fs::create_directories(secrets_path());
    EXPECT_EQ(get_secret("a", "b").error().message(), "reading " + path + ": Is a directory");
}

// The encrypted bytes of a failed write do not stay beside the secrets file.
TEST_F(SecretsFileTest, FailedRenameLeavesNoTemporaryFile) {
    const fs::path target = temp / "target.age";
    fs::create_directories(target / "occupied");
    const auto before = std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator());
    auto replaced = replace_secrets_file(target, "bytes");
    ASSERT_FALSE(replaced.ok());
    EXPECT_EQ(blank_temp_names(replaced.error().message()),
              "renaming " + (temp / "target.*.tmp").string() + " -> " + target.string());
    EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), before);
}

TEST_F(SecretsFileTest, ConcurrentThreadsKeepEveryChange) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([i] { EXPECT_OK(set_secret("race", "key" + std::to_string(i), "value" + std::to_string(i))); });
    for (auto& thread : threads) thread.join();
    AgeSecretsStore store = MUST(load_age_secrets_store());
    EXPECT_EQ(store.entries.size(), 8u);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(store.entries["secret:race:key" + std::to_string(i)], "value" + std::to_string(i));
}

TEST_F(SecretsFileTest, ConcurrentProcessesKeepEveryChange) {
    // Children share no process lock with each other: only the lock file beside the secrets file
    // keeps their load-change-write cycles apart.
    std::vector<pid_t> children;
    for (int i = 0; i < 4; ++i) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            bool ok = set_secret("proc", "key" + std::to_string(i), "value").ok();
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    AgeSecretsStore store = MUST(load_age_secrets_store());
    EXPECT_EQ(store.entries.size(), 4u);
}

}  // namespace
}  // namespace halvo::testing
