/*
 * Compares append_json_string and append_json_compact with dump_compact byte for byte, first for
 * strings that need escaping or are not valid UTF-8, then for whole values. The expected text is
 * computed by the serialiser for each case and not written out here.
 */
#include "core/json_text.h"

#include <gtest/gtest.h>

#include "core/json_reader.h"

namespace halvo::testing {
namespace {

std::string written(const nlohmann::ordered_json& value) {
    std::string out;
    append_json_compact(out, value);
    return out;
}

// The writer must give the serialiser's bytes exactly: pages and tests compare answers as text.
TEST(JsonText, WritesWhatTheSerialiserWrites) {
    std::string every_control;
    for (int c = 0; c < 0x20; ++c) every_control += static_cast<char>(c);
    const std::string strings[] = {
        "",
        "plain words",
        "quote \" and backslash \\ and slash /",
        every_control,
        "delete \x7f stays",
        "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x9d",
        "long run of plain text, longer than eight bytes, then a tab\tand more plain text after it",
        // Not UTF-8: a lone continuation byte, a cut sequence, an overlong form, a surrogate.
        "bad \x80 byte",
        "cut \xe2\x82",
        "overlong \xc0\xaf",
        "surrogate \xed\xa0\x80 end",
        std::string("nul \0 inside", 12),
    };
    for (const auto& text : strings) {
        // The trace shows the dumped form because the raw text may hold control characters or
        // invalid UTF-8.
        SCOPED_TRACE(dump_compact(nlohmann::ordered_json(text)));
        std::string out;
        append_json_string(out, text);
        EXPECT_EQ(out, dump_compact(nlohmann::ordered_json(text)));
    }

    // The object checks that members keep their order and that keys are escaped like values, as
    // "m\n" must be. The large number does not fit a signed 64-bit integer.
    const nlohmann::ordered_json values[] = {
        nullptr,
        true,
        -12,
        18446744073709551615ull,
        0.1,
        nlohmann::ordered_json::array(),
        nlohmann::ordered_json::object(),
        nlohmann::ordered_json{{"z", 1}, {"a", nullptr}, {"m\n", {1, "two", {{"x", false}}}}},
        nlohmann::ordered_json::array({"a", std::string("b\x80"), 3.5, nlohmann::ordered_json::object()}),
    };
    for (const auto& value : values) {
        SCOPED_TRACE(dump_compact(value));
        EXPECT_EQ(written(value), dump_compact(value));
    }
}

}  // namespace
}  // namespace halvo::testing
