// The log before (or without) start-up installing it: nothing is written anywhere.
#include <gtest/gtest.h>

#include "dev_log/dev_log.h"
#include "dev_log/dev_log_event.h"

namespace halvo {
namespace {

TEST(DevLogClosed, WritesNothingAndEventAnswersFalse) {
    EXPECT_FALSE(dev_log_enabled());
    EXPECT_FALSE(dev_log_path().has_value());
    ::testing::internal::CaptureStderr();
    dev_log_write(LogLevel::Error, "app", "anything", {log_field("k", "v")});
    dev_log_write_line("2026-01-01T00:00:00.000Z INFO sidecar.line");
    DevLogEventInput input{"ui", "clicked", std::nullopt, std::nullopt};
    EXPECT_FALSE(dev_log_event(input));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace halvo
