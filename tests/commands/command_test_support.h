// Test doubles for commands: an emitter that records events, replies that record answers, and
// an application handle built from them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "state/app_handle.h"
#include "commands/command_table.h"
#include "commands/invocation.h"

namespace halvo::testing {

// Equality compares the payload as text, so an expected event must match the emitted JSON byte for
// byte, key order included.
struct RecordedEvent {
    std::string name;
    std::string payload;
    bool operator==(const RecordedEvent&) const = default;
};

class RecordingEmitter final : public Emitter {
public:
    // The views are copied into strings because the text behind them may be gone once the call
    // returns.
    Result<void> emit(std::string_view event, std::string_view payload_json) override {
        std::lock_guard lock(m_mutex);
        m_events.push_back({std::string(event), std::string(payload_json)});
        return {};
    }
    std::vector<RecordedEvent> events() const {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    // Goes through events(), which locks and copies. Taking m_mutex here as well would deadlock,
    // as std::mutex is not recursive.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : events()) out.push_back(e.name);
        return out;
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_events.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<RecordedEvent> m_events;
};

// Collects every answer a reply delivers (there must be exactly one).
class AnswerBox {
public:
    // The callback holds a plain pointer to the box, so the box must outlive each copy of the
    // reply that may still answer.
    Reply reply() {
        return Reply([this](Answer answer) {
            std::lock_guard lock(m_mutex);
            m_answers.push_back(std::move(answer));
            // Notified while the lock is held, so a waiter cannot return and destroy the condition
            // variable before this call is done with it.
            m_changed.notify_all();
        });
    }
    // Waits (bounded) until `count` answers arrived; answers what arrived.
    std::vector<Answer> wait_for(size_t count) {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_answers.size() >= count; });
        return m_answers;
    }
    std::vector<Answer> answers() {
        std::lock_guard lock(m_mutex);
        return m_answers;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Answer> m_answers;
};

struct TestApp {
    std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
    std::shared_ptr<TaskPool> tasks = std::make_shared<TaskPool>(4);
    std::shared_ptr<AppHandle> app = std::make_shared<AppHandle>(emitter, tasks);

    // Running tasks may still use the handle, so the pool is drained before this reference to it
    // is dropped.
    ~TestApp() {
        tasks->wait_idle();
        app.reset();
    }

    Invocation invocation(std::string command, std::string payload, Reply reply) {
        return Invocation{std::move(command), Payload::json(std::move(payload)), std::move(reply), app};
    }

    // Runs one call through the table (unknown names rejected as the shell does) and waits for
    // its single answer.
    Answer call(const CommandTable& table, std::string command, std::string payload = "{}") {
        AnswerBox box;
        invoke_command(table, invocation(std::move(command), std::move(payload), box.reply()));
        tasks->wait_idle();
        auto answers = box.answers();
        if (answers.size() != 1) return Answer{Answer::Kind::Reject, "expected one answer, got " + std::to_string(answers.size())};
        return answers.front();
    }
};

inline Answer resolved(std::string json) { return {Answer::Kind::Resolve, std::move(json)}; }
inline Answer rejected(std::string text) { return {Answer::Kind::Reject, std::move(text)}; }

}  // namespace halvo::testing

namespace halvo {
// Stands in the namespace of Answer because GoogleTest finds PrintTo by argument-dependent lookup.
inline void PrintTo(const Answer& a, std::ostream* os) {
    *os << (a.kind == Answer::Kind::Resolve ? "resolve " : "reject ") << a.text;
}
}  // namespace halvo
