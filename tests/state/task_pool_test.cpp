/*
 * Checks that the task pool keeps to its thread bound, survives a throwing task, can be waited for
 * with a time limit, and runs what was spawned before it is destroyed. Tasks are held at gates
 * that the test opens, so the order of events does not depend on sleeping. The waits on conditions
 * and futures in the test bodies end after 20 s, so a broken pool shows up as a failure there. The
 * last test makes a worker destroy its own pool, by letting a task own the handle that owns the
 * pool.
 */
#include "state/task_pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "state/app_handle.h"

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
                // The mutex guards the counters and the release flag. Waiting below gives it up,
                // so the second task and the test can get in while this one is held.
                std::unique_lock lock(mutex);
                ++running;
                most = std::max(most, running);
                cv.notify_all();
                // The time limit lets the tasks end even if the test fails before it sets release;
                // otherwise destroying the pool would wait for them forever.
                cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
                --running;
                ++finished;
            });
        {
            // This lock has its own block because the tasks need the mutex to finish: holding it
            // into wait_idle would leave both sides waiting.
            std::unique_lock lock(mutex);
            ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return running == 2; }));
            EXPECT_EQ(finished, 0) << "the third task waits for a free worker";
            release = true;
            cv.notify_all();
        }
        pool.wait_idle();
        EXPECT_EQ(finished, 3);
        // The highest count seen at once: the third task may start only after one of the first two
        // has ended.
        EXPECT_EQ(most, 2);
    }
}

TEST(TaskPool, AThrowingTaskDoesNotStopThePoolAndDestructionRunsWhatWasSpawned) {
    // A plain int is enough, as a pool of one thread runs the tasks one after another and the pool
    // is gone before the value is read.
    int ran = 0;
    {
        TaskPool pool(1);
        // Spawned first on the only worker, so the five later tasks run just if that worker
        // outlives the exception.
        pool.spawn([] { throw std::runtime_error("boom"); });
        for (int i = 0; i < 5; ++i) pool.spawn([&] { ++ran; });
    }
    EXPECT_EQ(ran, 5);
}

TEST(TaskPool, WaitIdleForGivesUpWhileATaskRunsAndSucceedsOnceItEnds) {
    TaskPool pool(1);
    std::promise<void> release;
    pool.spawn([gate = release.get_future().share()] { gate.wait(); });
    // The task still waits at its gate, so the 10 ms pass and the answer is false.
    EXPECT_FALSE(pool.wait_idle_for(std::chrono::milliseconds(10)));
    release.set_value();
    EXPECT_TRUE(pool.wait_idle_for(std::chrono::seconds(20)));
}

// Tells which thread destroyed it. The handle destroys its emitter after its pool.
class DestructionWitness final : public Emitter {
public:
    explicit DestructionWitness(std::promise<std::thread::id>& gone) : m_gone(gone) {}
    // A promise takes one value, so each witness needs a promise of its own, which must outlive
    // it.
    ~DestructionWitness() override { m_gone.set_value(std::this_thread::get_id()); }
    Result<void> emit(std::string_view, std::string_view) override { return {}; }

private:
    std::promise<std::thread::id>& m_gone;
};

// A task that outlives every other owner of the handle makes one of the pool's own workers
// destroy the pool: that must neither join the worker from itself nor lose what was spawned.
TEST(TaskPool, ATaskHoldingTheLastOwnerDestroysThePoolOnItsWorker) {
    struct Case {
        const char* name;
        size_t max_threads;
        int other_running;
        int queued;
    };
    const Case cases[] = {
        {"the only worker", 1, 0, 0},
        {"the only worker, with tasks queued behind it", 1, 0, 2},
        {"beside a busy worker, with a task queued", 2, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<std::thread::id> gone;
        std::promise<std::thread::id> holder_ran;
        std::promise<void> outside_dropped;
        std::shared_future<void> dropped = outside_dropped.get_future().share();
        std::atomic<int> queued_ran = 0;
        std::promise<void> all_queued_ran;

        auto pool = std::make_shared<TaskPool>(c.max_threads);
        auto handle = std::make_shared<AppHandle>(std::make_shared<DestructionWitness>(gone), pool);
        // Leaves the handle as the pool's one owner, so whoever drops the handle last also
        // destroys the pool.
        pool.reset();
        // The task keeps its own copy of the handle and stays on its worker until the test has let
        // go of the other.
        handle->tasks().spawn([handle, dropped, &holder_ran] {
            holder_ran.set_value(std::this_thread::get_id());
            dropped.wait();
        });
        // Takes the remaining worker, so with two threads the queued task has to wait behind two
        // busy ones.
        for (int i = 0; i < c.other_running; ++i) handle->tasks().spawn([dropped] { dropped.wait(); });
        for (int i = 0; i < c.queued; ++i)
            handle->tasks().spawn([&, queued = c.queued] {
                // The atomic increment returns the full count to just one task, and that one sets
                // the promise.
                if (++queued_ran == queued) all_queued_ran.set_value();
            });
        auto worker = holder_ran.get_future();
        ASSERT_EQ(worker.wait_for(std::chrono::seconds(20)), std::future_status::ready);

        // The order matters: if the gate opened first, the task could finish early and the test
        // thread would become the last owner.
        handle.reset();
        outside_dropped.set_value();

        auto destroyed_on = gone.get_future();
        ASSERT_EQ(destroyed_on.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(destroyed_on.get(), worker.get()) << "the holding task let go of the handle last";
        // With nothing queued no task sets the promise, and waiting for it would run into the time
        // limit.
        if (c.queued > 0) {
            auto ran = all_queued_ran.get_future();
            ASSERT_EQ(ran.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        }
        EXPECT_EQ(queued_ran.load(), c.queued);
    }
}

}  // namespace
}  // namespace halvo
