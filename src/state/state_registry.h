// The managed-state registry: at most one shared object per type, registered once at start-up
// and looked up by type by command handlers, tasks and hooks.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <utility>
#include <vector>

namespace halvo {

class StateRegistry {
public:
    StateRegistry() = default;
    StateRegistry(const StateRegistry&) = delete;
    StateRegistry& operator=(const StateRegistry&) = delete;
    // Objects go away in the reverse order of registration, so the last one registered (the
    // vault lock guard) is released first.
    ~StateRegistry() {
        while (!m_entries.empty()) m_entries.pop_back();
    }

    // Registers `value` for T. When T is already registered the first object stays and `value`
    // is dropped at once (so a second lock guard releases its file immediately). Answers whether
    // `value` was kept.
    template <typename T>
    bool manage(std::shared_ptr<T> value) {
        std::unique_lock lock(m_mutex);
        for (const auto& entry : m_entries)
            if (entry.first == std::type_index(typeid(T))) {
                lock.unlock();
                value.reset();
                return false;
            }
        m_entries.emplace_back(std::type_index(typeid(T)), std::move(value));
        return true;
    }

    // The object registered for T, or null when T was never registered.
    template <typename T>
    std::shared_ptr<T> get() const {
        std::lock_guard lock(m_mutex);
        for (const auto& entry : m_entries)
            if (entry.first == std::type_index(typeid(T))) return std::static_pointer_cast<T>(entry.second);
        return nullptr;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> m_entries;
};

}  // namespace halvo
