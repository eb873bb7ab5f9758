/*
 * Decodes bridge messages, JSON objects with a string "cmd" and optional "args", and checks the
 * two forms the arguments come in. `args_text` keeps repeated keys, while in the parsed `args` the
 * last repeat wins. Text that is no such call gives one fixed error message.
 */
#include "platform/bridge_message.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace halvo {
namespace {

TEST(DecodeBridgeMessage, HandsTheArgumentsOverAsTheyWereWritten) {
    struct Case {
        const char* text;
        const char* command;
        const char* args_text;
    };
    // Whitespace outside strings is dropped, but a number keeps its spelling: -2.50 does not
    // become -2.5. Missing "args" give "{}", whereas an explicit null stays "null".
    const Case cases[] = {
        // A repeated key must reach the argument readers, which refuse it.
        {R"({"cmd":"get_page","args":{"pageId":"a","pageId":"b"}})", "get_page", R"({"pageId":"a","pageId":"b"})"},
        {R"({"args":{"x":{"y":1,"y":2}},"cmd":"c"})", "c", R"({"x":{"y":1,"y":2}})"},
        {R"({"cmd":"ping"})", "ping", "{}"},
        {R"({"cmd":"ping","args":null})", "ping", "null"},
        {R"( { "cmd" : "é" , "args" : [1, -2.50, "t\"wo", true, {}] } )", "é", R"([1,-2.50,"t\"wo",true,{}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto message = decode_bridge_message(c.text);
        ASSERT_OK(message);
        EXPECT_EQ(message->command, c.command);
        EXPECT_EQ(message->args_text, c.args_text);
    }
    auto last_wins = decode_bridge_message(R"({"cmd":"plugin:opener|open_url","args":{"url":"a","url":"b"}})");
    ASSERT_OK(last_wins);
    EXPECT_EQ(last_wins->args, (nlohmann::json{{"url", "b"}}));
}

TEST(DecodeBridgeMessage, RefusesWhatIsNoCall) {
    // The last two texts start like a good call: one has a trailing comma, the other goes on after
    // the object ends.
    for (const char* text : {"", "[]", "\"cmd\"", R"({"args":{}})", R"({"cmd":5})", R"({"cmd":"a",})", "{\"cmd\":\"a\"} x"}) {
        SCOPED_TRACE(text);
        auto message = decode_bridge_message(text);
        ASSERT_FALSE(message.ok());
        EXPECT_EQ(message.error().message(), "invalid bridge message");
    }
}

}  // namespace
}  // namespace halvo
