// What a web view of the application may load. The pages' own origin and vault files load; http,
// https, mailto and tel addresses (what the opener accepts, opener_allows_url) are handed once to
// the system's default handler and never loaded inside the application; everything else is
// refused and logged.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace halvo {

enum class NavigationDecision { Allow, Block, External };

struct UrlParts {
    std::string scheme;               // as written
    std::optional<std::string> host;  // absent for "mailto:x", "about:blank"
};

// Splits "scheme:[//[user@]host[:port]]..." far enough for the guard. nullopt: no scheme.
std::optional<UrlParts> split_url(std::string_view url);

// The decision alone, without effects. `page_scheme` is the scheme of the application's own pages
// (host "localhost"); the shell serves no pages over http, so no http host is allowed.
NavigationDecision decide_navigation(std::string_view url, std::string_view page_scheme);

// Drops a second hand-over of the same URL within 800 ms of the last one that went through.
class ExternalOpenFilter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds k_repeat_window{800};

    // True when `url` equals the last URL let through and `now` lies before it or less than 800
    // ms after it; the record is then left alone. Otherwise records (url, now) and answers false.
    bool is_repeat(const std::string& url, Clock::time_point now = Clock::now());

private:
    std::mutex m_mutex;
    std::optional<std::string> m_url;
    Clock::time_point m_opened_at{};
};

// The process-wide filter.
bool is_repeat_external_open(const std::string& url);

// What on_navigation does besides deciding: its effects, so tests can watch them.
struct NavigationEffects {
    // Starts the external open of the URL (a task; nothing waits for it).
    std::function<void(const std::string& url)> open_external;
    ExternalOpenFilter* filter = nullptr;  // nullptr: the process-wide one
};

// The guard: Allow answers true. Block logs WARN external_links.blocked_navigation url=... and
// answers false. External answers false and, unless it repeats within 800 ms, opens the URL.
bool on_navigation(std::string_view url, std::string_view page_scheme, const NavigationEffects& effects);

}  // namespace halvo
