/*
 * Queues events in memory and posts them in batches, from a background thread or from whichever
 * thread calls flush(). m_mutex guards the queue and the stop flag; each sender takes the whole
 * queue under the lock and posts after releasing it, so no event is taken twice and recording does
 * not wait for the network. A batch whose delivery fails is logged and not put back.
 */
#include "analytics/analytics_client.h"

#include "core/json_reader.h"
#include "core/time_format.h"
#include "core/uuid.h"
#include "dev_log/dev_log.h"
#include "http/http_client.h"

namespace halvo {

AnalyticsClient::AnalyticsClient(AnalyticsClientOptions options)
    : m_options(std::move(options)), m_session_id(uuid_v4()) {
    m_sender = std::thread([this] { sender_loop(); });
}

AnalyticsClient::~AnalyticsClient() {
    {
        // Set under the lock so that the sender cannot miss it between testing its condition and
        // falling asleep.
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    // Joined before the last flush, so the thread no longer runs when the members go away; the
    // loop leaves what is still queued to that flush.
    m_sender.join();
    flush();
}

void AnalyticsClient::record(std::string name, std::optional<nlohmann::json> properties) {
    if (m_options.endpoint.empty()) return;
    std::lock_guard lock(m_mutex);
    // The time is taken here, when the event is recorded, not when it is sent.
    m_queue.push_back({std::move(name), std::move(properties), format_rfc3339(std::chrono::system_clock::now())});
    while (m_queue.size() > m_options.max_queued) m_queue.pop_front();
    if (m_queue.size() >= m_options.batch_size) m_wake.notify_all();
}

void AnalyticsClient::flush() { send(take_queued()); }

std::deque<AnalyticsClient::Event> AnalyticsClient::take_queued() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_queue, {});
}

void AnalyticsClient::send(std::deque<Event> events) {
    if (events.empty() || m_options.endpoint.empty()) return;
    nlohmann::json body;
    body["api_key"] = m_options.app_key;
    body["batch"] = nlohmann::json::array();
    for (auto& event : events) {
        nlohmann::json item;
        item["event"] = event.name;
        item["properties"] = event.properties ? *event.properties : nlohmann::json::object();
        item["timestamp"] = event.timestamp;
        item["session_id"] = m_session_id;
        body["batch"].push_back(std::move(item));
    }
    HttpClientOptions options;
    options.timeout = m_options.timeout;
    options.connect_timeout = std::min(m_options.timeout, options.connect_timeout);
    HttpRequest request;
    request.method = "POST";
    request.url = m_options.endpoint;
    request.headers = {{"Content-Type", "application/json"}};
    request.body = dump_compact(body);
    auto response = HttpClient(options).send(request);
    if (!response.ok() || !response->success())
        dev_log_write(LogLevel::Warn, "analytics", "delivery_failed",
                      {log_field_uint("events", events.size()),
                       response.ok() ? log_field_int("status", response->status) : log_error_field(response.error())});
}

void AnalyticsClient::sender_loop() {
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        // Ends on stop, on a full batch or after the interval; in the last case the queue may be
        // empty, and send() then returns at once.
        m_wake.wait_for(lock, m_options.send_interval,
                        [&] { return m_stopping || m_queue.size() >= m_options.batch_size; });
        if (m_stopping) break;
        auto events = std::exchange(m_queue, {});
        lock.unlock();
        send(std::move(events));
        lock.lock();
    }
}

}  // namespace halvo
