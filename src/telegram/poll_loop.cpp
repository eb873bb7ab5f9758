/*
 * Runs the bot's long poll on a detached thread and hands its owner a task to abort and wait for.
 * Each cycle reads the offset from the configuration, fetches updates and passes them to the
 * handler, or waits longer after each failure in a row. The shared stop signal ends requests,
 * waits and batches alike, while a process-wide mutex keeps a second loop out until the first has
 * left.
 */
#include "telegram/poll_loop.h"

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

namespace halvo {

namespace {

void report(std::string_view prefix, const std::string& text) {
    std::fprintf(stderr, "%.*s%s\n", int(prefix.size()), prefix.data(), text.c_str());
    std::fflush(stderr);
}

// Held by the running loop for its whole life: "at most one long-poll task per process".
std::mutex& process_poll_mutex() {
    static std::mutex mutex;
    return mutex;
}

class PollThreadTask final : public TelegramPollTask {
public:
    explicit PollThreadTask(std::shared_ptr<TelegramStopSignal> stop) : m_stop(std::move(stop)) {}

    void abort() override { m_stop->stop(); }

    // Returns at once when the thread has already ended, because the flag and not the notification
    // is what counts. Waiting does not stop the loop; abort() does.
    void wait() override {
        std::unique_lock lock(m_mutex);
        m_ended_changed.wait(lock, [&] { return m_ended; });
    }

    void mark_ended() {
        {
            std::lock_guard lock(m_mutex);
            m_ended = true;
        }
        m_ended_changed.notify_all();
    }

private:
    std::shared_ptr<TelegramStopSignal> m_stop;
    std::mutex m_mutex;
    std::condition_variable m_ended_changed;
    bool m_ended = false;
};

// One cycle's updates, handled in order. The handle is held only while an update is handled.
void handle_batch(const std::weak_ptr<AppHandle>& app, const TelegramBotApi& api, const TelegramUpdateHandler& handler,
                  const std::vector<TelegramUpdate>& updates) {
    for (const auto& update : updates) {
        if (api.stopped()) return;
        auto handle = app.lock();
        if (!handle) return;
        auto handled = handler(*handle, api, update);
        // A handler cut short by the abort has nothing to report.
        if (!handled.ok() && !api.stopped()) report("telegram update failed: ", api.redact(handled.error().message()));
    }
}

// The strong handle is released on return, before the long request starts, so a waiting poll does
// not keep the application alive.
Result<int64_t> poll_offset(const std::weak_ptr<AppHandle>& app) {
    auto handle = app.lock();
    if (!handle) return Error("application closed");
    auto snapshot = TRY(load_config_snapshot(*handle));
    return int64_t(snapshot.telegram.pollOffset);
}

}  // namespace

void run_telegram_poll_loop(const std::weak_ptr<AppHandle>& app, const TelegramBotApi& api,
                            const TelegramUpdateHandler& handler, const TelegramBackoffSleeper& sleep) {
    std::chrono::seconds backoff{1};
    while (!api.stopped() && !app.expired()) {
        // The lambda gives TRY a place to return to: a configuration that cannot be read is
        // reported and backed off from like a failed request.
        auto updates = [&]() -> Result<std::vector<TelegramUpdate>> {
            int64_t offset = TRY(poll_offset(app));
            return get_telegram_updates(api, offset);
        }();
        // A stop during the request drops its result, so an aborted poll is neither handled nor
        // reported as a failure.
        if (api.stopped()) return;
        if (updates.ok()) {
            backoff = std::chrono::seconds(1);
            handle_batch(app, api, handler, updates.value());
            continue;
        }
        report("telegram polling failed: ", api.redact(updates.error().message()));
        if (!sleep(backoff)) return;
        // Failures in a row wait 1, 2, 4, 8, 16 and then 30 seconds, since 32 is cut to the
        // maximum.
        backoff = std::min(backoff * 2, k_telegram_max_backoff);
    }
}

std::shared_ptr<TelegramPollTask> spawn_telegram_poll_task(const std::shared_ptr<AppHandle>& app,
                                                           const TelegramBotApi& api) {
    TelegramUpdateHandler handler = app->hooks().handle_telegram_update;
    if (!handler) return nullptr;
    auto stop = std::make_shared<TelegramStopSignal>();
    auto task = std::make_shared<PollThreadTask>(stop);
    std::thread([task, stop, weak = std::weak_ptr<AppHandle>(app), api = api.with_stop_signal(stop),
                 handler = std::move(handler)] {
        // An exception that left the thread's function would end the whole process, so each one
        // becomes a report line.
        try {
            std::unique_lock one_loop(process_poll_mutex());
            run_telegram_poll_loop(weak, api, handler,
                                   [&stop](std::chrono::seconds wait) { return stop->sleep_for(wait); });
        } catch (const std::exception& e) {
            report("telegram polling failed: ", api.redact(e.what()));
        } catch (...) {
            report("telegram polling failed: ", "unknown error");
        }
        // The mutex was released with the try block, so once wait() returns this loop no longer
        // holds up the next one.
        task->mark_ended();
    }).detach();
    return task;
}

void wait_for_telegram_poll_loops() { std::lock_guard drained(process_poll_mutex()); }

}  // namespace halvo
