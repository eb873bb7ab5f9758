/*
 * Checks how a model's tool support is found out: the model id is tidied, looked up in the
 * service's model list, and its endpoints are fetched and weighed into one report. Tests of the
 * whole path talk to a local HTTP server that records each request; others call
 * build_openrouter_report() or the request reader directly, without a network. The server's
 * handlers and the test body share the recorded requests, so both sides take the fake's mutex.
 */
#include "openrouter/openrouter_capabilities.h"

#include <mutex>

#include <gtest/gtest.h>

#include "http/http_client.h"
#include "http/local_server.h"
#include "support/test_support.h"

namespace halvo {
namespace {

using json = nlohmann::json;
using testing::LocalServer;

// A fake models API: a list with the given models and one endpoints answer per model id.
struct FakeOpenRouter {
    LocalServer local;
    std::mutex mutex;
    std::vector<std::string> paths;
    std::vector<std::string> authorizations;
    std::vector<std::string> agents;

    // The handlers capture this, so the object must stay where it was built. The answers are
    // copied into them and stay the same for the life of the fake.
    FakeOpenRouter(json models, std::string endpoints_body, int endpoints_status = 200) {
        local.server().Get("/api/v1/models", [this, models](const httplib::Request& req, httplib::Response& res) {
            note(req);
            res.set_content(json{{"data", models}}.dump(), "application/json");
        });
        // The group has to match across a slash, since a model id such as acme/model-x spans two
        // path segments.
        local.server().Get("/api/v1/models/(.*)/endpoints",
                           [this, endpoints_body, endpoints_status](const httplib::Request& req, httplib::Response& res) {
                               note(req);
                               res.status = endpoints_status;
                               res.set_content(endpoints_body, "application/json");
                           });
    }
    void note(const httplib::Request& req) {
        // Handlers run on the server's own threads while the test reads the lists.
        std::lock_guard lock(mutex);
        paths.push_back(req.path);
        authorizations.push_back(req.get_header_value("Authorization"));
        agents.push_back(req.get_header_value("User-Agent"));
    }
    Result<OpenRouterCapabilityReport> check(OpenRouterCapabilityCheckRequest request) {
        return fetch_openrouter_model_capabilities(request, local.base_url());
    }
};

// The stray spaces and capitals are deliberate: reports must show "Model X" and "image". The model
// itself lists no tools, so tool support has to come from an endpoint.
json model_x() {
    return json{{"id", "acme/model-x"},
                {"name", " Model X "},
                {"architecture", {{"input_modalities", {"text", " Image "}}, {"output_modalities", {"text"}}}},
                {"supported_parameters", {"temperature"}}};
}

// The first endpoint lacks tools, so the second is the provider named in the report. Its values
// also need tidying: "Tool_Choice" is lower-cased, the blank parameter dropped, and the context
// length "131072" read from text as a number.
TEST(OpenRouterCapabilities, ModelWithToolsOnItsSecondEndpoint) {
    FakeOpenRouter fake(json::array({json{{"id", "other/model"}}, model_x()}), json{{"data", {{"endpoints", {
        {{"name", "Slow"}, {"tag", "slow"}, {"supported_parameters", {"temperature"}}, {"context_length", 8192}},
        {{"provider_name", "Acme"}, {"tag", "acme/fp8"}, {"supported_parameters", {"tools", "Tool_Choice", " "}},
         {"context_length", "131072"}, {"max_completion_tokens", 4096}},
    }}}}}.dump());
    // Spaces and outer slashes are stripped from the model, and spaces from the key, before either
    // is used in a request.
    ASSERT_OK_AND_ASSIGN(auto report, fake.check({.model = " /acme/model-x/ ", .apiKey = " sk-or-1 "}));
    // The provider keeps its parameters in the order given, while the report's own list merges
    // those of the model and the endpoints, sorted and without repeats.
    EXPECT_EQ(dump_compact(to_json(report)),
              R"({"model":"acme/model-x","modelName":"Model X","provider":{"name":"Acme","tag":"acme/fp8","supportsTools":true,)"
              R"("supportedParameters":["tools","tool_choice"],"contextLength":131072,"maxCompletionTokens":4096},)"
              R"("providerSlug":null,"supportsTools":true,"supportsToolChoice":true,"supportsStructuredOutput":false,)"
              R"("supportsReasoning":false,"supportsImages":true,"supportsFiles":false,"supportsAudio":false,"supportsVideo":false,)"
              R"("inputModalities":["text","image"],"outputModalities":["text"],)"
              R"("supportedParameters":["temperature","tool_choice","tools"],"contextLength":131072,"maxCompletionTokens":4096,)"
              R"("checkedEndpointCount":2,"message":"Tools supported. Halvo can use this model/provider to update notes."})");
    std::lock_guard lock(fake.mutex);
    // The list comes first, then the endpoints of the listed model, and the key goes with both
    // requests.
    EXPECT_EQ(fake.paths, (std::vector<std::string>{"/api/v1/models", "/api/v1/models/acme/model-x/endpoints"}));
    EXPECT_EQ(fake.authorizations, (std::vector<std::string>{"Bearer sk-or-1", "Bearer sk-or-1"}));
    EXPECT_EQ(fake.agents.front(), "Halvo Desktop");
}

TEST(OpenRouterCapabilities, ModelWithoutTools) {
    FakeOpenRouter fake(json::array({model_x()}),
                        json{{"data", {{"endpoints", {{{"name", "Acme"}, {"supported_parameters", {"temperature"}}}}}}}}.dump());
    ASSERT_OK_AND_ASSIGN(auto report, fake.check({.model = "acme/model-x"}));
    EXPECT_FALSE(report.supportsTools);
    EXPECT_EQ(report.message, k_openrouter_tools_unsupported);
    EXPECT_EQ(report.checkedEndpointCount, 1u);
    // With no provider asked for and none that has tools, the report names no provider, though the
    // endpoint was still checked.
    EXPECT_FALSE(report.provider.has_value());
    std::lock_guard lock(fake.mutex);
    // The fake records an empty string when the header is absent.
    EXPECT_EQ(fake.authorizations.front(), "") << "no key, no authorization";
}

// The service's own words are used when the body holds an error object with a message. An HTML
// page, an error that is a bare string and an empty body fall back to the status line, and a
// status with no known name says so. A 200 answer that is not JSON gives the parser's message.
TEST(OpenRouterCapabilities, ServiceErrorsBecomeTheirTexts) {
    struct Case {
        int status;
        const char* body;
        const char* want;
    };
    const Case cases[] = {
        {401, R"({"error":{"message":"No auth credentials found","code":401}})", "No auth credentials found"},
        {502, "<html><body>Bad gateway</body></html>", "OpenRouter returned 502 Bad Gateway."},
        {500, R"({"error":"plain text"})", "OpenRouter returned 500 Internal Server Error."},
        {599, "", "OpenRouter returned 599 <unknown status code>."},
        {200, "<html>not json</html>", "expected value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Only the endpoints request fails; the model list still answers, or the check would end
        // before reaching the case.
        FakeOpenRouter fake(json::array({model_x()}), c.body, c.status);
        auto report = fake.check({.model = "acme/model-x", .apiKey = "k"});
        ASSERT_FALSE(report.ok());
        EXPECT_EQ(report.error().message(), c.want);
    }
}

// Blank input and ids without a provider part are refused locally. An id that is well formed but
// unlisted costs one request for the list and none for endpoints.
TEST(OpenRouterCapabilities, RefusesModelsBeforeAnyRequest) {
    FakeOpenRouter fake(json::array({model_x()}), "{}");
    struct Case {
        const char* model;
        const char* want;
    };
    // " // " is empty once spaces and slashes are stripped. Acme/Model-X differs from the listed
    // id only in case, so the lookup is case-sensitive.
    const Case cases[] = {
        {"   ", "Enter an OpenRouter model."},
        {" // ", "Enter an OpenRouter model."},
        {"model-x", "OpenRouter models use provider/model format, for example moonshotai/kimi-k2.6."},
        {"Acme/Model-X", "OpenRouter does not list Acme/Model-X."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        auto report = fake.check({.model = c.model});
        ASSERT_FALSE(report.ok());
        EXPECT_EQ(report.error().message(), c.want);
    }
    std::lock_guard lock(fake.mutex);
    EXPECT_EQ(fake.paths.size(), 1u) << "only the unlisted model reached the service";
    // The lock is still held here, which is harmless because this call does not reach the fake; a
    // request to it would wait for the mutex in note().
    auto bad_base = fetch_openrouter_model_capabilities({.model = "acme/model-x"}, "ftp://example");
    ASSERT_FALSE(bad_base.ok());
    EXPECT_EQ(bad_base.error().message(), "Could not build OpenRouter URL.");
}

// Each segment is encoded on its own, which keeps the slash between provider and model as a
// separator while the space and colon of the name are escaped.
TEST(OpenRouterCapabilities, EndpointPathSegmentsAreEncoded) {
    json model = {{"id", "acme/model x:free"}};
    // This answer has no "data" wrapper and no endpoints; it still gives a report, with a count of
    // 0.
    FakeOpenRouter fake(json::array({model}), R"({"endpoints":[]})");
    ASSERT_OK_AND_ASSIGN(auto report, fake.check({.model = "acme/model x:free"}));
    EXPECT_EQ(report.checkedEndpointCount, 0u);
    std::lock_guard lock(fake.mutex);
    ASSERT_EQ(fake.paths.size(), 2u);
    // cpp-httplib decodes the path it hands to handlers; the wire form is checked below.
    EXPECT_EQ(fake.paths[1], "/api/v1/models/acme/model x:free/endpoints");
    EXPECT_EQ(percent_encode_path_segment("model x:free"), "model%20x%3Afree");
}

// The choice of endpoints and the verdict, straight from the two answers.
TEST(OpenRouterCapabilities, ProviderSlugsFallbacksAndLimits) {
    // Three shapes of endpoint: one with flat fields and a negative context length, which counts
    // as unknown; one with a nested provider and a context length of "+65536", which reads as
    // 65536; and one that is not an object.
    json endpoints = {{"data", json::array({
        {{"name", "Acme Cloud"}, {"tag", "acme"}, {"supported_parameters", {"temperature"}}, {"context_length", "-5"}},
        {{"provider", {{"name", "Beta"}, {"slug", "beta"}}}, {"supported_parameters", {"tools"}}, {"contextLength", "+65536"},
         {"max_output", "12k"}},
        "not an object",
    })}};
    struct Case {
        const char* slug;
        std::optional<bool> fallbacks;
        bool tools;
        const char* message;
        uint64_t count;
        const char* provider;
        std::optional<uint64_t> context;
    };
    // A slug is trimmed and matched without regard to case, against the tag or the name. Without a
    // slug all three entries count, even the string. With one, only the match counts, unless
    // fallbacks are allowed: " acme " then adds Beta, giving 2 endpoints, tool support and Beta's
    // 65536, since Acme's own length is unknown. An unset choice acts like false. For an unknown
    // slug the verdict stays "not found", even when a fallback has tools.
    const Case cases[] = {
        {nullptr, std::nullopt, true, k_openrouter_tools_supported.data(), 3, "Beta", 65536},
        {"ACME", std::nullopt, false, k_openrouter_tools_unsupported.data(), 1, "Acme Cloud", std::nullopt},
        {"ACME", false, false, k_openrouter_tools_unsupported.data(), 1, "Acme Cloud", std::nullopt},
        {" acme ", true, true, k_openrouter_tools_supported.data(), 2, "Acme Cloud", 65536},
        {"acme cloud", std::nullopt, false, k_openrouter_tools_unsupported.data(), 1, "Acme Cloud", std::nullopt},
        {"beta", std::nullopt, true, k_openrouter_tools_supported.data(), 1, "Beta", 65536},
        {"gamma", true, false, k_openrouter_provider_not_found.data(), 1, "Beta", 65536},
        {"gamma", std::nullopt, false, k_openrouter_provider_not_found.data(), 0, nullptr, std::nullopt},
    };
    json model = {{"id", "acme/model-x"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slug ? c.slug : "(no slug)");
        OpenRouterCapabilityCheckRequest request{.model = "acme/model-x"};
        // Left unset for the first row, as no slug is a different case from one that matches
        // nothing.
        if (c.slug) request.providerSlug = c.slug;
        request.allowFallbacks = c.fallbacks;
        auto report = build_openrouter_report(request, "acme/model-x", model, endpoints);
        EXPECT_EQ(report.supportsTools, c.tools);
        EXPECT_EQ(report.message, c.message);
        EXPECT_EQ(report.checkedEndpointCount, c.count);
        EXPECT_EQ(report.provider ? report.provider->name : "", c.provider ? c.provider : "");
        EXPECT_EQ(report.contextLength, c.context);
        EXPECT_FALSE(report.maxCompletionTokens.has_value()) << "\"12k\" is not a number";
    }
    // The parameter is in capitals, so this also shows that the model's own list is compared
    // without regard to case.
    auto no_candidates = build_openrouter_report({.model = "a/b"}, "a/b", json{{"supported_parameters", {"TOOLS"}}}, json::array());
    EXPECT_TRUE(no_candidates.supportsTools) << "without endpoints the model's own parameters decide";
    EXPECT_EQ(no_candidates.checkedEndpointCount, 0u);
    auto third = build_openrouter_report({.model = "a/b"}, "a/b", json::object(), endpoints);
    EXPECT_EQ(to_json(third)["providerSlug"], nullptr);
}

// Null means the same as absent for the optional fields, and unknown keys are ignored. The model
// is required, and a wrong type is an error instead of being converted.
TEST(OpenRouterCapabilities, RequestReader) {
    struct Case {
        const char* text;
        const char* error;  // null: reads
    };
    const Case cases[] = {
        {R"({"model":"a/b"})", nullptr},
        {R"({"model":"a/b","apiKey":null,"providerSlug":null,"allowFallbacks":null,"extra":1})", nullptr},
        {R"({"apiKey":"k"})", "missing field `model`"},
        {R"({"model":"a/b","model":"c/d"})", "duplicate field `model`"},
        {R"({"model":1})", "invalid type: integer `1`, expected a string"},
        {R"({"model":"a/b","allowFallbacks":"yes"})", "invalid type: string \"yes\", expected a boolean"},
        {R"([])", "invalid type: sequence, expected struct OpenRouterCapabilityCheckRequest"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_OK_AND_ASSIGN(auto node, parse_json_text(c.text));
        // Going through a plain JSON object keeps one value per key, so a repeated field vanishes
        // here.
        JsonNode plain = JsonNode::from_json(node.to_json());  // positions unknown, as for arguments
        // The duplicate case therefore needs the node as parsed, which still holds both fields.
        auto read = openrouter_check_request_from_json(c.error && std::string_view(c.error).starts_with("duplicate") ? node : plain);
        if (!c.error) {
            ASSERT_OK(read);
            EXPECT_EQ(read->model, "a/b");
            EXPECT_FALSE(read->apiKey || read->providerSlug || read->allowFallbacks);
        } else {
            ASSERT_FALSE(read.ok());
            // Only the start is compared, so whatever detail follows the expected text is free to
            // vary.
            EXPECT_TRUE(read.error().message().starts_with(c.error)) << read.error().message();
        }
    }
}

}  // namespace
}  // namespace halvo
