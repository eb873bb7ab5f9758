#include "lib/desktop_app.h"

#include <future>

#include "platform/main_thread.h"

namespace halvo {

namespace {

// What a caller is told whether the loop or the application went first: both mean the end.
constexpr const char* k_main_thread_gone = "the main thread no longer takes work";

}  // namespace

DesktopApp::DesktopApp(std::filesystem::path app_data_dir, std::vector<std::string> arguments)
    : m_app_data_dir(std::move(app_data_dir)),
      m_arguments(std::move(arguments)),
      m_presence(std::make_shared<AppPresence>(*this)) {}

DesktopApp::~DesktopApp() {
    // First, so that nothing reaches the members while they go.
    m_presence->end();
    // The tray and windows go before the claim on the vault is released.
    tray.reset();
    m_shell.reset();
    if (hooks.stop_vault_writers) hooks.stop_vault_writers();
    vault_claim->release();
}

HalvoConfig DesktopApp::config() const {
    std::shared_ptr<AppState> state;
    {
        std::lock_guard lock(m_config_mutex);
        if (!m_app_state) return m_config;
        state = m_app_state;
    }
    // A poisoned configuration lock leaves the record start-up loaded in force here.
    auto copy = state->copy_config();
    if (copy.ok()) return copy.release_value();
    std::lock_guard lock(m_config_mutex);
    return m_config;
}

void DesktopApp::set_app_state(std::shared_ptr<AppState> state) {
    std::lock_guard lock(m_config_mutex);
    m_app_state = std::move(state);
}

std::shared_ptr<AppState> DesktopApp::app_state() const {
    std::lock_guard lock(m_config_mutex);
    return m_app_state;
}

void DesktopApp::set_config(HalvoConfig config) {
    std::lock_guard lock(m_config_mutex);
    m_config = std::move(config);
}

DesktopApp* AppPresence::app_on_main_thread() const {
    std::shared_lock lock(m_mutex);
    return m_app;
}

void AppPresence::end() {
    std::unique_lock lock(m_mutex);
    m_app = nullptr;
}

Result<void> run_on_main_thread(const std::function<Result<void>()>& work) {
    if (on_main_thread()) return work();
    auto done = std::make_shared<std::promise<Result<void>>>();
    auto future = done->get_future();
    TRY(post_to_main_thread([work, done] { done->set_value(work()); }));
    try {
        return future.get();
    } catch (const std::future_error&) {
        return Error(k_main_thread_gone);
    }
}

Result<void> run_on_main_thread(std::shared_ptr<AppPresence> presence,
                                std::function<Result<void>(DesktopApp& app)> work) {
    return run_on_main_thread([presence = std::move(presence), work = std::move(work)]() -> Result<void> {
        DesktopApp* app = presence->app_on_main_thread();
        if (!app) return Error(k_main_thread_gone);
        return work(*app);
    });
}

Result<void> post_to_main_thread(std::shared_ptr<AppPresence> presence, std::function<void(DesktopApp& app)> work) {
    return post_to_main_thread([presence = std::move(presence), work = std::move(work)] {
        if (DesktopApp* app = presence->app_on_main_thread()) work(*app);
    });
}

}  // namespace halvo
