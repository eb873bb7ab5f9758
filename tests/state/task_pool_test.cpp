#include "state/task_pool.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

namespace halvo {
namespace {

TEST(TaskPool, RunsUpToItsBoundAtOnceAndQueuesTheRest) {
    std::mutex mutex;
    std::condition_variable cv;
    int running = 0;
    int most = 0;
    int finished = 0;
    bool release = false;
    {
        TaskPool pool(2);
        for (int i = 0; i < 3; ++i)
            pool.spawn([&] {
                std::unique_lock lock(mutex);
                ++running;
                most = std::max(most, running);
                cv.notify_all();
                cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
                --running;
                ++finished;
            });
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return running == 2; }));
            EXPECT_EQ(finished, 0) << "the third task waits for a free worker";
            release = true;
            cv.notify_all();
        }
        pool.wait_idle();
        EXPECT_EQ(finished, 3);
        EXPECT_EQ(most, 2);
    }
}

TEST(TaskPool, AThrowingTaskDoesNotStopThePoolAndDestructionRunsWhatWasSpawned) {
    int ran = 0;
    {
        TaskPool pool(1);
        pool.spawn([] { throw std::runtime_error("boom"); });
        for (int i = 0; i < 5; ++i) pool.spawn([&] { ++ran; });
    }
    EXPECT_EQ(ran, 5);
}

}  // namespace
}  // namespace halvo
