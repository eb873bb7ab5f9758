// The desktop shell on GTK and WebKitGTK: windows with web views, the pages' own scheme, the
// "asset" scheme, the page bridge, plug-in operations of the pages, event delivery and the main
// loop.
//
// Threads: create, run, create_window, find_window, request_exit and everything on WebWindow run
// on the main thread. emit/emit_to and workers() may be used from any thread. Command bodies,
// scheme handlers and the opener run on pool threads; hooks (navigation, close, exit, painted)
// run on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/autostart.h"
#include "platform/invoke.h"
#include "platform/opener.h"
#include "platform/scheme.h"
#include "platform/scripted_dialogs.h"
#include "platform/web_window.h"
#include "platform/worker_pool.h"

typedef struct _WebKitWebContext WebKitWebContext;

namespace halvo {

enum class CloseDecision { Allow, Prevent };

struct ShellOptions {
    std::string page_scheme = "halvo-app";
    std::string page_host = "localhost";
    // Website data (local storage, caches) lives under <data_dir>/webview and survives restarts.
    std::filesystem::path data_dir;

    SchemeHandler page_handler;   // requests of page_scheme
    SchemeHandler asset_handler;  // requests of "asset"
    InvokeHandler invoke_handler; // application commands
    // Whether a page in the window may use the plug-in operation ("dialog", "open").
    std::function<bool(const std::string& label, const std::string& plugin, const std::string& operation)> plugin_gate;
    // Every navigation and every new-window request: true lets the view load the URL. New-window
    // requests are refused whatever the answer.
    std::function<bool(const std::string& label, const std::string& url)> navigation;
    // A window's close request (close button, WebWindow::close).
    std::function<CloseDecision(const std::string& label)> close_requested;
    // An exit request with its code: false prevents the exit.
    std::function<bool(int code)> exit_requested;
    // A window was just created (its page is loading); main thread.
    std::function<void(WebWindow& window)> window_created;
    // The page of a window painted its first frame (only with report_first_paint).
    std::function<void(const std::string& label)> page_painted;

    std::shared_ptr<Opener> opener;
    std::shared_ptr<Autostart> autostart;
    // Set only under automation: file and folder choosers answer from it instead of opening.
    std::shared_ptr<ScriptedDialogAnswers> scripted_dialogs;
    std::string window_icon_png;  // PNG bytes; empty: no icon
    bool automation = false;       // lets WebKitWebDriver drive the windows
    bool report_first_paint = false;
};

// gtk_init_check on the calling thread, which becomes the main thread. Idempotent. Without a GPU
// it first turns off the GL set-up that windows never use (disable_unused_gl_without_gpu), so call
// it before other threads read the environment.
// Error: "cannot open display" when no display is reachable.
Result<void> init_gtk();

class Shell final : public EventSink {
public:
    // The exit code with which a restart is requested; run() returns it and the caller starts the
    // program again.
    static constexpr int k_restart_exit_code = INT32_MAX;

    // Needs init_gtk first.
    static Result<std::unique_ptr<Shell>> create(ShellOptions options);
    ~Shell() override;
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // Errors: "a window labelled {label} already exists".
    Result<WebWindow*> create_window(const WindowSpec& spec);
    // nullptr when no window has that label.
    WebWindow* find_window(const std::string& label) const;
    std::vector<std::string> window_labels() const;

    // The page origin's URL for a path relative to it ("settings.html?tab=x").
    std::string page_url(const std::string& relative) const;
    bool is_own_page(const std::string& url) const;

    // Events reach the pages of our own origin. A page that has not listened yet (still loading,
    // or its start-up not yet subscribed) gets them once it has: see WebWindow::deliver.
    void emit(const std::string& event, std::string payload_json) override;
    void emit_to(const std::string& window_label, const std::string& event, std::string payload_json) override;

    // Asks the loop to end with this code; the exit hook may prevent it. The loop ends once every
    // page has left (WebWindow::leave_page) or k_page_leave_limit has passed.
    void request_exit(int code);
    // Leaves the pages of the windows with these labels; `done` runs on the main thread once all
    // have left or k_page_leave_limit has passed, and not at all once the shell is gone.
    void leave_pages_then(const std::vector<std::string>& labels, std::function<void()> done);
    static constexpr std::chrono::milliseconds k_page_leave_limit{2000};
    // Ends the loop with this code without consulting the exit hook (a failed start).
    void stop(int code);
    // Runs the main loop until an exit request goes through; returns its code.
    int run();

    WorkerPool& workers() { return m_workers; }
    const ShellOptions& options() const { return m_options; }

private:
    friend class WebWindow;
    friend struct ShellSignals;
    explicit Shell(ShellOptions options);
    Result<void> init_context();
    void deliver_event(const std::string* only_label, const std::string& script);
    void window_destroyed(const std::string& label);

    ShellOptions m_options;
    WorkerPool m_workers;
    WebKitWebContext* m_context = nullptr;
    bool m_gpu_compositing = false;  // windows composite on the GPU only when there is one
    std::map<std::string, std::unique_ptr<WebWindow>> m_windows;
    std::shared_ptr<bool> m_alive;  // false once destroyed; queued work checks it
    int m_exit_code = 0;
    bool m_running = false;
    bool m_exit_pending = false;
};

}  // namespace halvo
