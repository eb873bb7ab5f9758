/*
 * Checks in memory, with no process started, how one line of sidecar output becomes a trimmed text
 * line, a run event or a piece of agent text. The two table tests parse their JSON first and hand
 * the node to the reader under test, so a case that is not valid JSON stops the test before the
 * reader is called.
 */
#include "sidecar/sidecar_protocol.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace halvo {
namespace {

TEST(SidecarProtocol, ReadEventLine) {
    EXPECT_EQ(read_event_line(" \tSIDECAR_READY\r\n"), "SIDECAR_READY");
    // A no-break space counts as blank too, so nothing is left of this line and there is no event.
    EXPECT_EQ(read_event_line("\u00A0 \n"), std::nullopt);
    // The literals are split because a "b" right after \xFF would be read as part of the hex
    // escape.
    EXPECT_EQ(read_event_line("a\xFF" "b\n"), "a\uFFFD" "b");
}

TEST(SidecarProtocol, RunEventRecord) {
    struct Case {
        const char* line;
        const char* error;  // nullptr: readable
        bool metrics_dropped = false;
    };
    // A record may also be an array of its five fields in order. Bad metrics do not fail the event
    // but are set aside: -1 and 1e3 are not unsigned integers, while 18446744073709551615 is the
    // largest 64-bit one and passes.
    const Case cases[] = {
        {R"({"type":"done","runId":"r","extra":[1]})", nullptr},
        {R"(["error","r","p","e",{"totalMs":1}])", nullptr},
        {R"(["error","r"])", "invalid length 2, expected struct SidecarRunEvent with 5 elements"},
        {R"({"type":"done","type":"error"})", "duplicate field `type`"},
        {R"({"runId":"r"})", "missing field `type`"},
        {R"({"type":"done","runId":5})", "invalid type: integer `5`, expected a string"},
        {R"({"type":"done","metrics":{"totalMs":-1}})", nullptr, true},
        {R"({"type":"done","metrics":{"totalMs":1e3}})", nullptr, true},
        {R"({"type":"done","metrics":{"endpointKind":"local","totalMs":18446744073709551615}})", nullptr},
        {R"("text")", "invalid type: string \"text\", expected struct SidecarRunEvent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto node = parse_json_text(c.line);
        ASSERT_OK(node);
        auto event = read_sidecar_run_event(node.value());
        if (c.error) {
            ASSERT_FALSE(event.ok());
            EXPECT_EQ(event.error().message(), c.error);
            continue;
        }
        ASSERT_OK(event);
        EXPECT_EQ(event->invalid_metrics.has_value(), c.metrics_dropped);
    }
}

TEST(SidecarProtocol, AgentTextPieces) {
    struct Case {
        const char* data;
        std::optional<std::string> text;
        AgentTextPiece::Kind kind = AgentTextPiece::Kind::Streamed;
    };
    const Case cases[] = {
        {R"({"type":"text","text":"hi"})", "hi"},
        {R"({"type":"result","result":"all"})", "all", AgentTextPiece::Kind::Result},
        {R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"},{"type":"tool_use"},"x",{"type":"text","text":"b"}]}})", "ab"},
        {R"({"type":"assistant","message":{"content":{}}})", std::nullopt},
        {R"({"type":"text","text":5})", std::nullopt},
        {R"({"type":"text","text":""})", std::nullopt},
        {R"({"type":"thinking","text":"x"})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        auto node = parse_json_text(c.data);
        ASSERT_OK(node);
        auto piece = agent_text_piece(node.value());
        ASSERT_EQ(piece.has_value(), c.text.has_value());
        // Both sides are known to be empty here, so there is nothing left to compare.
        if (!piece) continue;
        EXPECT_EQ(piece->text, *c.text);
        EXPECT_EQ(piece->kind, c.kind);
    }
}

}  // namespace
}  // namespace halvo
