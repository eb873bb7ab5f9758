/*
 * Sends raw JSON payloads through a command table to dev_log_event and compares each answer with
 * an exact resolved value or rejection text.
 */
#include "commands/dev_log_commands.h"

#include <gtest/gtest.h>

#include "commands/command_table.h"
#include "commands/command_test_support.h"
#include "dev_log/dev_log.h"

namespace halvo {
namespace {

using testing::rejected;
using testing::resolved;

// The log is never opened in this process, so a page's line is dropped and the answer is false.
TEST(DevLogCommands, AnswersWhetherTheLineWasWrittenAndRefusesBadInput) {
    // The false expected below rests on this, so the test stops here if the log is on.
    ASSERT_FALSE(dev_log_enabled());
    CommandTable table;
    register_dev_log_commands(table);
    testing::TestApp t;
    auto call = [&](const char* payload) { return t.call(table, "dev_log_event", payload); };
    EXPECT_EQ(call(R"({"input":{"component":"editor","event":"save","fields":{"ms":3}}})"), resolved("false"));
    EXPECT_EQ(call(R"({"input":{"event":"save"}})"),
              rejected("invalid args `input` for command `dev_log_event`: missing field `component`"));
    // Written as raw text because a JSON object built in code could not hold component twice.
    EXPECT_EQ(call(R"({"input":{"component":"a","component":"b","event":"e"}})"),
              rejected("invalid args `input` for command `dev_log_event`: duplicate field `component`"));
    EXPECT_EQ(call("{}"), rejected("invalid args `input` for command `dev_log_event`: command dev_log_event missing required key input"));
}

}  // namespace
}  // namespace halvo
