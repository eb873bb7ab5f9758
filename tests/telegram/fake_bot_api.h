// A Telegram Bot API stand-in on 127.0.0.1 that speaks the real JSON: getUpdates holds the request
// until an update is queued or its `timeout` passes and drops updates below `offset`;
// sendMessage, sendChatAction and getFile are recorded; files are served under
// /file/bot{token}/{path}. A wrong token is answered 401 as Telegram does. Tests script replies
// (any status and body, or a stall) ahead of the default behaviour.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/local_server.h"

namespace halvo::testing {

// Serves scripted or default Bot API replies from a local HTTP server and records the requests it
// gets. Handlers run on the server's threads while the test calls the public methods from its own,
// so the shared queues, maps and counters are guarded by one mutex. One condition variable
// announces changes: it wakes held polls, stalled replies and wait_until(). A method call is
// recorded first, then answered from its script if one is queued, otherwise by the default.
// Closing wakes the held requests so that the server can stop.
class FakeBotApi {
public:
    struct Reply {
        int status = 200;
        std::string body;
        // Held this long before answering (or until the fake closes).
        std::chrono::milliseconds stall{0};
    };
    // For a file download the method is "file" and the body is the path as a JSON string.
    struct Call {
        std::string method;
        nlohmann::json body;
    };

    // The route handlers capture this, so they rely on the object staying at its address for as
    // long as the server runs.
    explicit FakeBotApi(std::string token = "123456789:AAE-secret_Token-xyz") : m_token(std::move(token)) {
        auto& server = m_server.server();
        server.Post(R"(/bot([^/]+)/(\w+))", [this](const httplib::Request& request, httplib::Response& response) {
            answer_method(request.matches[1], request.matches[2], request.body, response);
        });
        server.Get(R"(/file/bot([^/]+)/(.+))", [this](const httplib::Request& request, httplib::Response& response) {
            answer_file(request.matches[1], request.matches[2], response);
        });
    }
    ~FakeBotApi() {
        {
            std::lock_guard lock(m_mutex);
            // Set under the mutex, so a handler that has just checked its condition cannot miss
            // the wake-up. Without the flag, held polls and stalls would keep the server's
            // shutdown waiting until their time ran out.
            m_closing = true;
        }
        m_changed.notify_all();
    }

    const std::string& token() const { return m_token; }
    std::string base_url() const { return m_server.base_url(); }

    void queue_update(nlohmann::json update) {
        {
            std::lock_guard lock(m_mutex);
            // An update stays queued until a poll confirms it with a higher offset, so it is
            // delivered again to a client that does not move on.
            m_updates.push_back(std::move(update));
        }
        m_changed.notify_all();
    }
    // The next replies of a method, before its default behaviour.
    void script(const std::string& method, Reply reply) {
        std::lock_guard lock(m_mutex);
        // Replies are used up in order, one per call. When the queue is empty the default
        // behaviour returns.
        m_scripts[method].push_back(std::move(reply));
    }
    void set_file(const std::string& file_id, std::optional<std::string> file_path) {
        std::lock_guard lock(m_mutex);
        // An empty path makes getFile answer with the file_id alone, without a file_path.
        m_file_paths[file_id] = std::move(file_path);
    }
    void serve_file(const std::string& path, Reply reply) {
        std::lock_guard lock(m_mutex);
        m_files[path] = std::move(reply);
    }

    std::vector<Call> calls() {
        std::lock_guard lock(m_mutex);
        // Returned as a copy, so a test can walk through it while server threads go on recording.
        return m_calls;
    }
    std::vector<Call> calls_of(const std::string& method) {
        std::vector<Call> out;
        for (auto& call : calls())
            if (call.method == method) out.push_back(call);
        return out;
    }
    int polls_in_flight() {
        std::lock_guard lock(m_mutex);
        return m_in_flight;
    }
    int most_polls_at_once() {
        std::lock_guard lock(m_mutex);
        // A high-water mark that does not go down again, so an overlap shows even if the test
        // looks after it has ended.
        return m_most_in_flight;
    }
    // Waits (at most 20 s) until the condition holds over the recorded calls.
    bool wait_until(const std::function<bool(FakeBotApi&)>& done) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(20), [&] {
            // The condition calls methods such as calls() that take the mutex themselves, so it
            // has to be released around it. It is taken again because wait_for() expects to hold
            // it when the predicate returns.
            lock.unlock();
            bool ok = done(*this);
            lock.lock();
            return ok;
        });
    }

private:
    static std::string ok_body(const nlohmann::json& result) { return nlohmann::json{{"ok", true}, {"result", result}}.dump(); }

    // Must be called without holding the mutex, since a stall locks it here. Other notifications
    // do not shorten a stall; closing does.
    void send(httplib::Response& response, const Reply& reply) {
        if (reply.stall.count() > 0) {
            std::unique_lock lock(m_mutex);
            m_changed.wait_for(lock, reply.stall, [&] { return m_closing; });
        }
        response.status = reply.status;
        response.set_content(reply.body, "application/json");
    }

    // The caller holds the mutex. The reply is copied out before the pop destroys the original.
    std::optional<Reply> next_script(const std::string& method) {
        auto& queue = m_scripts[method];
        if (queue.empty()) return std::nullopt;
        Reply reply = queue.front();
        queue.pop_front();
        return reply;
    }

    void answer_method(const std::string& token, const std::string& method, const std::string& body,
                       httplib::Response& response) {
        // A request with a wrong token is answered before it is recorded, so it does not show up
        // in calls().
        if (token != m_token) {
            response.status = 401;
            response.set_content(R"({"ok":false,"error_code":401,"description":"Unauthorized"})", "application/json");
            return;
        }
        // With exceptions switched off, a body that is not JSON gives a discarded value instead of
        // throwing in the handler.
        nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
        std::unique_lock lock(m_mutex);
        m_calls.push_back({method, parsed});
        m_changed.notify_all();
        if (method == "getUpdates") return answer_updates(lock, parsed, response);
        std::optional<Reply> scripted = next_script(method);
        std::optional<std::string> file_path;
        // Looked up while the mutex is still held. An id that was not set yields an empty path and
        // is answered like a file without one.
        if (method == "getFile") file_path = m_file_paths[parsed.value("file_id", "")];
        lock.unlock();
        if (scripted) return send(response, *scripted);
        if (method == "getFile")
            return send(response, {200, file_path ? ok_body({{"file_id", parsed.value("file_id", "")}, {"file_path", *file_path}})
                                                  : ok_body({{"file_id", parsed.value("file_id", "")}})});
        // Methods without a default of their own, sendMessage among them, are answered with a
        // plain true as result.
        send(response, {200, ok_body(true)});
    }

    // The caller passes its lock in, held; it is released while waiting or sending and is held
    // again on return.
    void answer_updates(std::unique_lock<std::mutex>& lock, const nlohmann::json& body, httplib::Response& response) {
        // The mutex has been held since the call was announced, so a test woken by that
        // announcement finds this poll already counted.
        ++m_in_flight;
        m_most_in_flight = std::max(m_most_in_flight, m_in_flight);
        std::optional<Reply> scripted = next_script("getUpdates");
        if (scripted) {
            // Released because send() may stall and lock the mutex itself. The poll still counts
            // as in flight meanwhile.
            lock.unlock();
            send(response, *scripted);
            lock.lock();
        } else {
            int64_t offset = body.value("offset", int64_t(0));
            auto drop_confirmed = [&] {
                // With 10, 11 and 12 queued, an offset of 12 leaves just 12.
                std::erase_if(m_updates, [&](const nlohmann::json& u) { return u.value("update_id", int64_t(0)) < offset; });
            };
            drop_confirmed();
            m_changed.wait_for(lock, std::chrono::seconds(body.value("timeout", 0)), [&] {
                // Repeated at each wake-up, because an update below the offset may be queued
                // during the wait and must not end it. A request without a timeout waits 0 seconds
                // and is answered at once.
                drop_confirmed();
                return m_closing || !m_updates.empty();
            });
            // Telegram answers at most 100 updates per request by default.
            std::vector<nlohmann::json> batch(m_updates.begin(), m_updates.begin() + std::min<size_t>(m_updates.size(), 100));
            response.set_content(ok_body(batch), "application/json");
        }
        // Lowered after either kind of reply, then announced, so a test waiting for no polls in
        // flight wakes up.
        --m_in_flight;
        m_changed.notify_all();
    }

    void answer_file(const std::string& token, const std::string& path, httplib::Response& response) {
        std::unique_lock lock(m_mutex);
        // Recorded before the token is checked, unlike a method call.
        m_calls.push_back({"file", path});
        m_changed.notify_all();
        auto found = m_files.find(path);
        // The token is checked before the path, so a wrong token gets 401 even for an unknown
        // file. The reply is copied, which lets the mutex go before a possible stall.
        Reply reply = token != m_token   ? Reply{401, "Unauthorized"}
                      : found == m_files.end() ? Reply{404, R"({"ok":false,"error_code":404,"description":"Not Found"})"}
                                              : found->second;
        lock.unlock();
        send(response, reply);
    }

    std::string m_token;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_closing = false;
    std::vector<nlohmann::json> m_updates;
    std::map<std::string, std::deque<Reply>> m_scripts;
    std::map<std::string, std::optional<std::string>> m_file_paths;
    std::map<std::string, Reply> m_files;
    std::vector<Call> m_calls;
    int m_in_flight = 0;
    int m_most_in_flight = 0;
    // Declared last: its server threads stop before the members they use go away.
    LocalServer m_server;
};

}  // namespace halvo::testing
