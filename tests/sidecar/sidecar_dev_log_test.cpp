// The sidecar's own diagnostic lines with the diagnostic log open (a process-wide sink, hence a
// test program of its own).
#include <cstdio>

#include <gtest/gtest.h>

#include "dev_log/dev_log.h"
#include "sidecar/sidecar_supervisor.h"
#include "sidecar/sidecar_test_support.h"
#include "support/test_support.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;

// A scripted sidecar writes to standard error what its own diagnostic code would, and the test
// then reads the log file to see what was kept, stripped and redacted.
TEST(SidecarDevLog, OwnLinesGoToTheLogWithoutPrefixAfterRedaction) {
    testing::TempDir dir;
    auto log_path = dir / "halvo-dev.log";
    // The sink has to be in place before the sidecar starts, or its status lines would be lost.
    install_dev_log_sink(log_path, std::fopen(log_path.c_str(), "a"));
    ASSERT_TRUE(dev_log_enabled());
    testing::write_file(dir / "script", "!stderr [halvo-dev]   own line Bearer abcdefghijklmnop\n!stderr [halvo-dev]   \n{\"type\":\"sync\"}\n");
    testing::set_fake_environment({{"FAKE_SCRIPT", (dir / "script").string()}});
    set_sidecar_launcher({testing::fake_sidecar_path(), 5000ms});

    auto emitter = std::make_shared<testing::WaitingEmitter>();
    auto tasks = std::make_shared<TaskPool>(4);
    auto app = std::make_shared<AppHandle>(emitter, tasks);
    start_sidecar(app);
    ASSERT_TRUE(emitter->wait_for("sidecar_message", 1));
    shutdown_sidecar();
    // Work still queued in the pool may log, so the file is read once the pool is idle.
    tasks->wait_idle();

    std::string log = testing::read_file(log_path);
    // The newline in front of the match proves that the text starts its log line, so the prefix
    // and its blanks are gone.
    EXPECT_NE(log.find("\nown line Bearer [redacted]\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("abcdefghijklmnop"), std::string::npos) << log;
    EXPECT_EQ(log.find("[halvo-dev]"), std::string::npos) << log;
    EXPECT_EQ(log.find("sidecar.stderr"), std::string::npos) << log;
    EXPECT_NE(log.find("INFO sidecar.status state=running"), std::string::npos) << log;
}

}  // namespace
}  // namespace halvo
