// A value behind its own mutual-exclusion lock, reached only through the lock.
//
// The lock becomes poisoned when a function run under it exits by an exception: the value may
// then be half-changed. Later `with` calls refuse with k_poisoned_lock_text and run nothing;
// `with_even_if_poisoned` lets a caller that knows what a poisoned value means go on. Each user
// of a shared value decides which of the two it needs.
//
// Threads: any thread. The lock is not recursive: taking it again on the thread that holds it
// deadlocks, so functions run under it must not reach the same Guarded.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <type_traits>
#include <utility>

#include "core/result.h"

namespace halvo {

inline constexpr const char* k_poisoned_lock_text = "poisoned lock: another task failed inside";

template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<Result<T>> : std::true_type {};

template <typename T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : m_value(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Runs fn(T&) with the lock held and gives its result: a Result<X> as it is, any other type
    // R as Result<R> (void as Result<void>). On a poisoned lock: Error(k_poisoned_lock_text),
    // and fn does not run.
    template <typename F>
    auto with(F&& fn) {
        using R = std::invoke_result_t<F, T&>;
        using Out = std::conditional_t<IsResult<R>::value, R, Result<R>>;
        std::lock_guard lock(m_mutex);
        if (m_poisoned.load(std::memory_order_relaxed)) return Out(Error(k_poisoned_lock_text));
        PoisonOnUnwind guard{m_poisoned};
        if constexpr (std::is_void_v<R>) {
            fn(m_value);
            return Out();
        } else {
            return Out(fn(m_value));
        }
    }
    template <typename F>
    auto with(F&& fn) const {
        return const_cast<Guarded*>(this)->with([&](T& value) { return fn(static_cast<const T&>(value)); });
    }

    // Runs fn(T&, bool poisoned) with the lock held, also on a poisoned lock.
    template <typename F>
    auto with_even_if_poisoned(F&& fn) {
        std::lock_guard lock(m_mutex);
        PoisonOnUnwind guard{m_poisoned};
        return fn(m_value, m_poisoned.load(std::memory_order_relaxed));
    }

    // A copy of the value, or the poisoned-lock error.
    Result<T> copy() const {
        return with([](const T& value) { return value; });
    }

    // Replaces the value. The new value is moved in, so an exception while copying it (made by
    // the caller, before the lock) cannot leave a half-written value behind.
    Result<void> replace(T value) {
        return with([&](T& current) { current = std::move(value); });
    }

    bool is_poisoned() const { return m_poisoned.load(std::memory_order_relaxed); }

private:
    struct PoisonOnUnwind {
        std::atomic<bool>& poisoned;
        int exceptions = std::uncaught_exceptions();
        ~PoisonOnUnwind() {
            if (std::uncaught_exceptions() > exceptions) poisoned.store(true, std::memory_order_relaxed);
        }
    };

    mutable std::mutex m_mutex;
    std::atomic<bool> m_poisoned{false};
    T m_value{};
};

}  // namespace halvo
