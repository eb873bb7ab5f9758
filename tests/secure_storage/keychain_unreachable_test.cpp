// The keychain when no Secret Service can be reached: a session bus address whose socket does not
// exist (a real session bus would start gnome-keyring by D-Bus activation).
#include <gtest/gtest.h>

#include "secure_storage/keychain.h"
#include "secure_storage/secret_env.h"
#include "secure_storage/secret_store.h"

namespace halvo::testing {
namespace {

TEST(KeychainUnreachable, EveryOperationSaysTheStoreCannotBeReached) {
    TempDir temp;
    ScopedEnv env;
    env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (temp / "no-such-socket").string());
    env.set("HALVO_SECRET_BACKEND", "keychain");
    const std::string prefix = "Couldn't access platform secure storage: ";
    auto read = get_secret("speech", "openai_api_key");
    ASSERT_FALSE(read.ok());
    EXPECT_TRUE(read.error().message().starts_with(prefix)) << read.error().message();
    auto written = set_secret("speech", "openai_api_key", "k");
    ASSERT_FALSE(written.ok());
    EXPECT_TRUE(written.error().message().starts_with(prefix)) << written.error().message();
    auto removed = delete_secret("speech", "openai_api_key");
    ASSERT_FALSE(removed.ok());
    EXPECT_TRUE(removed.error().message().starts_with(prefix)) << removed.error().message();
    auto provider = get_provider_auth_env("codex", {"OPENAI_API_KEY"});
    ASSERT_FALSE(provider.ok());
    EXPECT_TRUE(provider.error().message().starts_with(prefix)) << provider.error().message();
}

}  // namespace
}  // namespace halvo::testing
