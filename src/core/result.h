// Error values with a chain of context texts, and Result<T>.
//
// An Error holds its texts outermost first. message() is the outermost text alone: that is what a
// command answers and what a per-file sync error records. to_string() joins the whole chain as
// "context: cause", which is what the diagnostic log records.
//
// TRY(expr) unwraps a Result or returns its error from the enclosing function (GCC statement
// expression; the enclosing function needs a declared return type). MUST(expr) is for what cannot
// fail: it aborts with the error's chain when it does.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace halvo {

class Error {
public:
    explicit Error(std::string message) { m_chain.push_back(std::move(message)); }

    // Wraps this error in one more context text, which becomes the outermost message.
    Error context(std::string text) && {
        m_chain.insert(m_chain.begin(), std::move(text));
        return std::move(*this);
    }
    Error context(std::string text) const& {
        Error copy = *this;
        return std::move(copy).context(std::move(text));
    }

    const std::string& message() const { return m_chain.front(); }
    const std::vector<std::string>& chain() const { return m_chain; }

    std::string to_string() const {
        std::string out;
        for (size_t i = 0; i < m_chain.size(); ++i) {
            if (i) out += ": ";
            out += m_chain[i];
        }
        return out;
    }

    bool operator==(const Error&) const = default;

private:
    std::vector<std::string> m_chain;  // Invariant: never empty.
};

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : m_v(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : m_v(std::in_place_index<1>, std::move(error)) {}
    template <typename U>
        requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::decay_t<U>, Error>) &&
                 (!std::is_same_v<std::decay_t<U>, T>)
    Result(U&& value) : m_v(std::in_place_index<0>, T(std::forward<U>(value))) {}

    bool ok() const { return m_v.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(m_v); }
    const T& value() const& { return std::get<0>(m_v); }
    T&& value() && { return std::get<0>(std::move(m_v)); }
    T release_value() { return std::get<0>(std::move(m_v)); }

    const Error& error() const& { return std::get<1>(m_v); }
    Error&& error() && { return std::get<1>(std::move(m_v)); }
    Error release_error() { return std::get<1>(std::move(m_v)); }

    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    // Adds a context text to the error, if any.
    Result context(std::string text) && {
        if (!ok()) return std::move(std::get<1>(m_v)).context(std::move(text));
        return std::move(*this);
    }

    T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

private:
    std::variant<T, Error> m_v;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : m_error(std::move(error)) {}

    bool ok() const { return !m_error.has_value(); }
    explicit operator bool() const { return ok(); }
    void value() const {}
    void release_value() const {}

    const Error& error() const& { return *m_error; }
    Error&& error() && { return std::move(*m_error); }
    Error release_error() { return std::move(*m_error); }

    Result context(std::string text) && {
        if (m_error) return std::move(*m_error).context(std::move(text));
        return {};
    }

private:
    std::optional<Error> m_error;
};

using Unit = Result<void>;

}  // namespace halvo

#define TRY(expr)                                                          \
    ({                                                                     \
        auto _halvo_try = (expr);                                          \
        if (!_halvo_try.ok()) return std::move(_halvo_try).release_error(); \
        std::move(_halvo_try).release_value();                             \
    })

#define MUST(expr)                                                                          \
    ({                                                                                      \
        auto _halvo_must = (expr);                                                          \
        if (!_halvo_must.ok()) {                                                            \
            std::fprintf(stderr, "MUST failed at %s:%d: %s\n", __FILE__, __LINE__,          \
                         _halvo_must.error().to_string().c_str());                          \
            std::abort();                                                                   \
        }                                                                                   \
        std::move(_halvo_must).release_value();                                             \
    })
