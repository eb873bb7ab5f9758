// The usage-analytics client: events queue in memory and go to the service as batched JSON POSTs
// (a background sender every 30 s or once 50 wait, a flush on request, a bounded flush when the
// client goes away). Delivery failures are dropped here and never reach the callers.
//
// Wire form: POST {endpoint} with Content-Type application/json and the body
// {"api_key": key, "batch": [{"event", "properties", "timestamp", "session_id"}...]}. The key is
// sent only in that body: it appears in no log line.
//
// A flush never blocks its caller past one request's time limit (options.timeout): it sends what
// is queued on the calling thread, beside any send already running.
//
// Threads: any thread may record and flush.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace halvo {

struct AnalyticsClientOptions {
    std::string app_key;
    std::string endpoint;  // empty: events are dropped
    std::chrono::milliseconds timeout{10000};
    std::chrono::milliseconds send_interval{30000};
    size_t batch_size = 50;
    size_t max_queued = 1000;  // older events are dropped beyond this
};

class AnalyticsClient {
public:
    explicit AnalyticsClient(AnalyticsClientOptions options);
    AnalyticsClient(const AnalyticsClient&) = delete;
    AnalyticsClient& operator=(const AnalyticsClient&) = delete;
    // Stops the sender and flushes once, bounded by one request's time limit.
    ~AnalyticsClient();

    void record(std::string name, std::optional<nlohmann::json> properties);
    // Sends every queued event now and returns when that attempt ended.
    void flush();

private:
    struct Event {
        std::string name;
        std::optional<nlohmann::json> properties;
        std::string timestamp;
    };
    std::deque<Event> take_queued();
    void send(std::deque<Event> events);
    void sender_loop();

    const AnalyticsClientOptions m_options;
    const std::string m_session_id;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Event> m_queue;
    bool m_stopping = false;
    std::thread m_sender;
};

}  // namespace halvo
