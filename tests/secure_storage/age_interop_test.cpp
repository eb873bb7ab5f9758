// The secrets file against the real `age` tool, both ways. `age -p` reads its passphrase only
// from a terminal, so it runs under `script`.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/process.h"
#include "secure_storage/age_format.h"
#include "secure_storage/age_secrets_file.h"
#include "secure_storage/secret_env.h"
#include "secure_storage/secret_store.h"

namespace halvo::testing {
namespace {

namespace fs = std::filesystem;

// Runs one shell-free command line under a pseudo-terminal, typing `typed` into it.
ProcessOutput run_in_terminal(const std::string& command_line, std::string_view typed) {
    ProcessSpec spec;
    spec.program = "script";
    spec.args = {"-qec", command_line, "/dev/null"};
    return MUST(run_process(spec, typed));
}

class AgeInteropTest : public SecretsFileTest {
protected:
    void age_encrypt_with_passphrase(const fs::path& plaintext, const fs::path& out, const std::string& passphrase) {
        fs::create_directories(out.parent_path());
        auto run = run_in_terminal("age -p -o '" + out.string() + "' '" + plaintext.string() + "'",
                                   passphrase + "\n" + passphrase + "\n");
        ASSERT_TRUE(run.status.success()) << run.standard_output << run.standard_error;
        ASSERT_TRUE(fs::exists(out));
    }
    std::string age_decrypt(const fs::path& file, const std::string& passphrase) {
        const fs::path out = temp / "decrypted.json";
        fs::remove(out);
        auto run = run_in_terminal("age -d -o '" + out.string() + "' '" + file.string() + "'", passphrase + "\n");
        EXPECT_TRUE(run.status.success()) << run.standard_output << run.standard_error;
        return fs::exists(out) ? read_file(out) : "";
    }
};

TEST_F(AgeInteropTest, AgeDecryptsOurFile) {
    ASSERT_OK(set_secret("speech", "openai_api_key", "sk-1"));
    ASSERT_OK(update_age_secrets({{"provider:codex:OPENAI_API_KEY", " spaced "}}));
    EXPECT_EQ(age_decrypt(secrets_path(), "test passphrase"),
              "{\n  \"version\": 1,\n  \"entries\": {\n    \"provider:codex:OPENAI_API_KEY\": \" spaced \",\n"
              "    \"secret:speech:openai_api_key\": \"sk-1\"\n  }\n}");
}

TEST_F(AgeInteropTest, FileFromAgeLoadsAndIsWrittenBackAtTheDefaultFactor) {
    write_file(temp / "in.json", R"({"version": 7, "entries": {"secret:telegram:bot_token": "123:abc"}})");
    age_encrypt_with_passphrase(temp / "in.json", secrets_path(), "test passphrase");
    EXPECT_EQ(get_secret("telegram", "bot_token").value(), "123:abc");

    set_age_write_work_factor_for_tests(k_age_default_work_factor);
    ASSERT_OK(set_secret("speech", "groq_api_key", "gsk"));
    const std::string file = read_file(secrets_path());
    EXPECT_NE(file.find("\n-> scrypt "), std::string::npos);
    EXPECT_NE(file.substr(0, file.find("\n---")).find(" 18\n"), std::string::npos) << "written at work factor 18";
    struct stat info {};
    ASSERT_EQ(::stat(secrets_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(age_decrypt(secrets_path(), "test passphrase"),
              "{\n  \"version\": 7,\n  \"entries\": {\n    \"secret:speech:groq_api_key\": \"gsk\",\n"
              "    \"secret:telegram:bot_token\": \"123:abc\"\n  }\n}");
}

TEST_F(AgeInteropTest, ForeignFilesAreRefusedWithTheirStep) {
    const std::string path = secrets_path().string();
    write_file(temp / "in.json", R"({"version": 1, "entries": {}})");

    age_encrypt_with_passphrase(temp / "in.json", secrets_path(), "another passphrase");
    EXPECT_EQ(get_secret("a", "b").error().message(), "decrypting " + path + " failed: incorrect passphrase");

    ProcessSpec keygen;
    keygen.program = "age-keygen";
    keygen.args = {"-o", (temp / "key.txt").string()};
    ASSERT_TRUE(MUST(run_process(keygen)).status.success());
    std::string key_file = read_file(temp / "key.txt");
    std::string recipient = key_file.substr(key_file.find("age1"), 62);
    ProcessSpec encrypt;
    encrypt.program = "age";
    encrypt.args = {"-r", recipient, "-o", path, (temp / "in.json").string()};
    fs::remove(secrets_path());
    ASSERT_TRUE(MUST(run_process(encrypt)).status.success());
    EXPECT_EQ(get_secret("a", "b").error().message(),
              "unsupported age recipient in " + path + ". expected passphrase-encrypted file");

    fs::remove(secrets_path());
    ASSERT_OK(set_secret("a", "b", "c"));
    std::string whole = read_file(secrets_path());
    write_file(secrets_path(), whole.substr(0, whole.size() - 5));
    auto truncated = get_secret("a", "b");
    ASSERT_FALSE(truncated.ok());
    EXPECT_EQ(truncated.error().message(),
              "reading decrypted " + path + " failed: failed to decrypt and authenticate payload chunk 0");
}

}  // namespace
}  // namespace halvo::testing
