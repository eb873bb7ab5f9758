// The keychain back end against a real Secret Service: gnome-keyring on a private session bus
// (with_keyring.sh runs this program), cross-checked with secret-tool.
#include "secure_storage/keychain.h"

#include <gtest/gtest.h>

#include "core/process.h"
#include "secure_storage/secret_env.h"
#include "secure_storage/secret_store.h"

namespace halvo::testing {
namespace {

ProcessOutput secret_tool(std::vector<std::string> args, std::string_view input = {}) {
    ProcessSpec spec;
    spec.program = "secret-tool";
    spec.args = std::move(args);
    return MUST(run_process(spec, input));
}

std::string lookup(const std::string& service, const std::string& account) {
    return secret_tool({"lookup", "service", service, "account", account}).standard_output;
}

class KeychainTest : public ::testing::Test {
protected:
    KeychainTest() {
        env.set("HALVO_SECRET_BACKEND", "keychain");
        env.set("HALVO_SECRETS_PASSPHRASE", "set, but the keychain is chosen");
        env.set("HALVO_SECRETS_FILE", (temp / "never.age").string());
    }
    ~KeychainTest() override {
        for (const char* name : {"openai_api_key", "groq_api_key"}) (void)delete_secret("speech", name);
        (void)delete_secret("telegram", "bot_token");
    }
    TempDir temp;
    ScopedEnv env;
};

TEST_F(KeychainTest, GeneralSecretsAreItemsOfTheHalvoService) {
    EXPECT_EQ(get_secret("speech", "openai_api_key").value(), std::nullopt);
    ASSERT_OK(set_secret("speech", "openai_api_key", " sk-key "));
    EXPECT_EQ(lookup("halvo.secret", "speech:openai_api_key"), " sk-key ");
    EXPECT_EQ(get_secret("speech", "openai_api_key").value(), " sk-key ");

    ASSERT_OK(set_secret("speech", "openai_api_key", "replaced"));
    EXPECT_EQ(lookup("halvo.secret", "speech:openai_api_key"), "replaced");

    ASSERT_OK(set_secret("speech", "openai_api_key", "  "));
    EXPECT_EQ(get_secret("speech", "openai_api_key").value(), std::nullopt);
    EXPECT_EQ(lookup("halvo.secret", "speech:openai_api_key"), "");
    ASSERT_OK(delete_secret("speech", "openai_api_key"));
    EXPECT_FALSE(std::filesystem::exists(temp / "never.age"));
}

TEST_F(KeychainTest, ItemsMadeByOtherToolsAreRead) {
    auto stored = secret_tool({"store", "--label=made elsewhere", "service", "halvo.secret", "account", "telegram:bot_token"},
                              "123:abc");
    ASSERT_TRUE(stored.status.success()) << stored.standard_error;
    EXPECT_EQ(get_secret("telegram", "bot_token").value(), "123:abc");
    ASSERT_OK(delete_secret("telegram", "bot_token"));
    EXPECT_EQ(lookup("halvo.secret", "telegram:bot_token"), "");
}

TEST_F(KeychainTest, ProviderVariablesLiveUnderTheirOwnService) {
    ASSERT_OK(keychain_entry(k_provider_auth_service, "codex", "OPENAI_API_KEY")->set_password("k1"));
    ASSERT_OK(keychain_entry(k_secret_service, "codex", "EXTRA")->set_password("not a provider variable"));
    auto env_found = get_provider_auth_env("codex", {"OPENAI_API_KEY", "EXTRA"});
    ASSERT_OK(env_found);
    EXPECT_EQ(env_found.value(), (std::map<std::string, std::string>{{"OPENAI_API_KEY", "k1"}}));
    EXPECT_EQ(lookup("halvo.provider-auth", "codex:OPENAI_API_KEY"), "k1");
    ASSERT_OK(keychain_entry(k_provider_auth_service, "codex", "OPENAI_API_KEY")->delete_credential());
    ASSERT_OK(keychain_entry(k_secret_service, "codex", "EXTRA")->delete_credential());
}

}  // namespace
}  // namespace halvo::testing
