// The registry of managed state objects: at most one object per type, shared by reference with
// every user, never replaced. Objects are destroyed in the reverse order of registration when
// the registry goes away, so the last one registered (the vault claim) goes first.
//
// Threads: registration happens during set-up on the main thread; lookups from any thread after
// that. The registry's own lock makes both safe at any time.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <utility>
#include <vector>

namespace halvo {

class ManagedStateRegistry {
public:
    ManagedStateRegistry() = default;
    ManagedStateRegistry(const ManagedStateRegistry&) = delete;
    ManagedStateRegistry& operator=(const ManagedStateRegistry&) = delete;
    ~ManagedStateRegistry() {
        while (!m_entries.empty()) m_entries.pop_back();
    }

    // Registers `object` as the one of type T. When one is registered already, it stays and
    // `object` is destroyed at once (before manage returns). Returns whether `object` was kept.
    template <typename T>
    bool manage(std::shared_ptr<T> object) {
        {
            std::lock_guard lock(m_mutex);
            if (!find_locked(typeid(T))) {
                m_entries.push_back({typeid(T), std::move(object)});
                return true;
            }
        }
        object.reset();
        return false;
    }

    // The registered object of type T, or null when none was registered.
    template <typename T>
    std::shared_ptr<T> get() const {
        std::lock_guard lock(m_mutex);
        return std::static_pointer_cast<T>(find_locked(typeid(T)));
    }

private:
    struct Entry {
        std::type_index type;
        std::shared_ptr<void> object;
    };

    std::shared_ptr<void> find_locked(std::type_index type) const {
        for (const auto& e : m_entries)
            if (e.type == type) return e.object;
        return nullptr;
    }

    mutable std::mutex m_mutex;
    std::vector<Entry> m_entries;
};

}  // namespace halvo
