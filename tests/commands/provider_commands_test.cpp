/*
 * Checks the OpenRouter capability command against a local HTTP server and the descriptor list
 * against the table it is made from. For the capability check, an environment variable points the
 * command at the server, whose handlers record the key and give the replies. The descriptor test
 * needs no server.
 */
#include "commands/provider_commands.h"

#include <gtest/gtest.h>

#include "commands/command_table.h"
#include "commands/command_test_support.h"
#include "provider_runtime/provider_descriptor.h"
#include "http/local_server.h"
#include "support/test_support.h"

namespace halvo {
namespace {

using json = nlohmann::json;
using testing::rejected;
using testing::resolved;

TEST(ProviderCommands, CheckUsesTheRequestsOwnKeyAndAnswersTheReport) {
    testing::LocalServer local;
    // Filled in by the server's handler and read only after the call has been answered.
    std::string seen_key;
    local.server().Get("/api/v1/models", [&](const httplib::Request& req, httplib::Response& res) {
        seen_key = req.get_header_value("Authorization");
        res.set_content(R"({"data":[{"id":"acme/x","name":"X"}]})", "application/json");
    });
    // The model list succeeds and only this second request fails, so the rejection below must come
    // from the message in its body.
    local.server().Get("/api/v1/models/acme/x/endpoints", [](const httplib::Request&, httplib::Response& res) {
        res.status = 401;
        res.set_content(R"({"error":{"message":"No auth credentials found"}})", "application/json");
    });
    // The extra slash at the end must not end up doubled in the request path, or neither route
    // would match.
    setenv("HALVO_OPENROUTER_BASE_URL", (local.base_url() + "/").c_str(), 1);
    CommandTable table;
    register_provider_commands(table);
    testing::TestApp t;
    auto check = [&](const std::string& payload) { return t.call(table, "check_openrouter_model_capabilities", payload); };

    EXPECT_EQ(check(R"({"request":{"model":"acme/x","apiKey":"sk-1"}})"), rejected("No auth credentials found"));
    EXPECT_EQ(seen_key, "Bearer sk-1");
    EXPECT_EQ(check(R"({"request":{"model":"x"}})"),
              rejected("OpenRouter models use provider/model format, for example moonshotai/kimi-k2.6."));
    EXPECT_EQ(check(R"({"request":{"apiKey":"k"}})"),
              rejected("invalid args `request` for command `check_openrouter_model_capabilities`: missing field `model`"));
    // Written as raw text because a JSON object built in code would keep only one of the two keys.
    EXPECT_EQ(check(R"({"request":{"model":"a/b","model":"a/b"}})"),
              rejected("invalid args `request` for command `check_openrouter_model_capabilities`: duplicate field `model`"));
    unsetenv("HALVO_OPENROUTER_BASE_URL");
}

TEST(ProviderCommands, DescriptorsAreTheTableInOrder) {
    CommandTable table;
    register_provider_commands(table);
    testing::TestApp t;
    Answer first = t.call(table, "list_provider_runtime_descriptors");
    ASSERT_EQ(first.kind, Answer::Kind::Resolve);
    EXPECT_EQ(t.call(table, "list_provider_runtime_descriptors"), first);
    EXPECT_EQ(first.text, dump_compact(provider_descriptors_to_json()));
    auto list = json::parse(first.text);
    ASSERT_TRUE(list.is_array());
    ASSERT_FALSE(list.empty());
    // Pins the number of fields in a descriptor, so adding or removing one means changing this
    // count too.
    EXPECT_EQ(list[0].size(), 15u);
}

}  // namespace
}  // namespace halvo
