/*
 * Sets up the web context, serves its custom schemes, passes events to the windows and runs the
 * GTK loop until an exit is requested. A scheme request travels from the main thread to the pool
 * and back through post_to_main_thread; events and window removal use the same queue. Such late
 * work holds a weak reference to m_alive, which the destructor sets to false, and tests it before
 * touching the shell. m_exit_code and m_exit_pending carry an exit request to run(), even one made
 * before the loop starts.
 */
#include "platform/shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/bridge_script.h"
#include "platform/main_thread.h"
#include "platform/render_node.h"
#include "platform/timed_countdown.h"

namespace halvo {

namespace {

// The handler is shared with the requests being served: a worker may still run it after the
// shell has gone.
struct SchemeRoute {
    // Not owned; the route belongs to the web context, which frees it through destroy_route.
    Shell* shell;
    std::shared_ptr<const SchemeHandler> handler;
    std::shared_ptr<bool> alive;
};

// Main thread. The flag itself may outlive the shell (the web context keeps its routes as long as
// it lives), so its value counts, not only its presence.
bool shell_alive(const std::weak_ptr<bool>& alive) {
    auto flag = alive.lock();
    return flag && *flag;
}

void finish_scheme_request(WebKitURISchemeRequest* request, const SchemeResponse& response) {
    // g_bytes_new copies the body, because WebKit reads the stream asynchronously and may do so
    // after the response has been destroyed.
    GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
    webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers) {
        // The content type is set on the answer itself and also stays in the header list.
        // Appending keeps repeated names as separate headers.
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
            webkit_uri_scheme_response_set_content_type(answer, value.c_str());
        }
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes ownership of headers
    webkit_uri_scheme_request_finish_with_response(request, answer);
    g_object_unref(answer);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// WebKit delivers scheme requests on the main thread; the handler reads files, so it runs on the
// pool and only the answer comes back here.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* route = static_cast<SchemeRoute*>(data);
    std::string url = webkit_uri_scheme_request_get_uri(request);
    // This reference keeps the request alive across both thread changes. The closure on the main
    // thread releases it whether or not the shell is still there to answer.
    g_object_ref(request);
    // The worker gets its own copies of the handler pointer and the flag, so it does not need the
    // route, which can be freed while the handler runs.
    std::shared_ptr<const SchemeHandler> handler = route->handler;
    std::weak_ptr<bool> alive = route->alive;
    route->shell->workers().submit([handler, url, request, alive] {
        SchemeResponse response = (*handler)(url);
        auto posted = post_to_main_thread([request, response = std::move(response), alive] {
            if (shell_alive(alive)) finish_scheme_request(request, response);
            g_object_unref(request);
        });
        (void)posted;  // the loop has ended: the request dies with the process
    });
}

void destroy_route(gpointer data) { delete static_cast<SchemeRoute*>(data); }

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    // Automation is given the view of the existing "main" window instead of a new one, and nothing
    // when that window is missing.
    WebWindow* window = shell->find_window("main");
    return window ? window->web_view() : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "halvo");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

}  // namespace

Result<void> init_gtk() {
    static bool done = false;
    // done is set only after success, so a call that failed to open the display can be repeated.
    if (done) return {};
    disable_unused_gl_without_gpu(has_gpu_render_node());
    if (!gtk_init_check(nullptr, nullptr)) return Error("cannot open display");
    mark_main_thread();
    done = true;
    return {};
}

Shell::Shell(ShellOptions options) : m_options(std::move(options)), m_alive(std::make_shared<bool>(true)) {}

Result<std::unique_ptr<Shell>> Shell::create(ShellOptions options) {
    std::unique_ptr<Shell> shell(new Shell(std::move(options)));
    TRY(shell->init_context());
    // run() closes the queue when its loop ends. Opening it here lets work be posted for a new
    // shell before its own run().
    set_main_thread_accepting(true);
    return shell;
}

Result<void> Shell::init_context() {
    auto data = (m_options.data_dir / "webview" / "data").string();
    auto cache = (m_options.data_dir / "webview" / "cache").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                        "base-cache-directory", cache.c_str(), nullptr);
    m_context = webkit_web_context_new_with_website_data_manager(manager);
    // The context holds its own reference to the manager, so ours can go.
    g_object_unref(manager);
    webkit_web_context_set_cache_model(m_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    m_gpu_compositing = has_gpu_render_node();

    WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_context);
    // Secure keeps asset requests from counting as mixed content on the pages; CORS-enabled lets
    // requests cross between the two origins.
    for (const char* scheme : {m_options.page_scheme.c_str(), "asset"}) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
    // Each scheme gets its own route with a shared copy of its handler, while both routes share
    // the one m_alive flag.
    webkit_web_context_register_uri_scheme(m_context, m_options.page_scheme.c_str(), on_scheme_request,
                                           new SchemeRoute{this, std::make_shared<const SchemeHandler>(m_options.page_handler), m_alive}, destroy_route);
    webkit_web_context_register_uri_scheme(m_context, "asset", on_scheme_request,
                                           new SchemeRoute{this, std::make_shared<const SchemeHandler>(m_options.asset_handler), m_alive}, destroy_route);
    if (m_options.automation) {
        webkit_web_context_set_automation_allowed(m_context, TRUE);
        g_signal_connect(m_context, "automation-started", G_CALLBACK(on_automation_started), this);
    }
    return {};
}

// The order matters: the flag falls first so that closures still queued skip this object, then
// every window ends its page while all are still in the map, and the context is released only
// after the windows are gone.
Shell::~Shell() {
    *m_alive = false;
    for (const auto& [label, window] : m_windows) window->end_page_not_left();
    m_windows.clear();
    if (m_context) {
        // The context can outlive our reference, and its automation signal carries a raw pointer
        // to this shell.
        g_signal_handlers_disconnect_by_data(m_context, this);
        g_object_unref(m_context);
    }
}

WebWindow* Shell::find_window(const std::string& label) const {
    auto it = m_windows.find(label);
    return it == m_windows.end() ? nullptr : it->second.get();
}

std::vector<std::string> Shell::window_labels() const {
    std::vector<std::string> labels;
    for (const auto& [label, window] : m_windows) {
        // Leaves out entries without a GTK window; a destroyed window can stay in the map until
        // the erase queued by window_destroyed has run.
        if (window->gtk_window()) labels.push_back(label);
    }
    return labels;
}

std::string Shell::page_url(const std::string& relative) const {
    return m_options.page_scheme + "://" + m_options.page_host + "/" + relative;
}

bool Shell::is_own_page(const std::string& url) const {
    std::string origin = m_options.page_scheme + "://" + m_options.page_host;
    if (url.compare(0, origin.size(), origin) != 0) return false;
    return url.size() == origin.size() || url[origin.size()] == '/' || url[origin.size()] == '?' ||
           url[origin.size()] == '#';
}

// A null only_label addresses every window. Main thread only, as it walks m_windows without a
// lock.
void Shell::deliver_event(const std::string* only_label, const std::string& script) {
    for (const auto& [label, window] : m_windows) {
        if (only_label && label != *only_label) continue;
        if (!window->web_view()) continue;
        // A page still loading may not show our origin yet; it listens only once it does.
        if (window->m_listening && !is_own_page(window->current_url())) continue;
        window->deliver(script);
    }
}

void Shell::emit(const std::string& event, std::string payload_json) {
    // The script is built on the calling thread, once for all windows, which leaves only the
    // delivery to the main thread.
    std::string script = event_dispatch_script(event, payload_json);
    std::weak_ptr<bool> alive = m_alive;
    (void)post_to_main_thread([this, alive, script = std::move(script)] {
        // Destructor and closure both run on the main thread, so the shell cannot vanish between
        // this check and the delivery.
        if (shell_alive(alive)) deliver_event(nullptr, script);
    });
}

void Shell::emit_to(const std::string& window_label, const std::string& event, std::string payload_json) {
    std::string script = event_dispatch_script(event, payload_json);
    std::weak_ptr<bool> alive = m_alive;
    (void)post_to_main_thread([this, alive, window_label, script = std::move(script)] {
        if (shell_alive(alive)) deliver_event(&window_label, script);
    });
}

void Shell::window_destroyed(const std::string& label) {
    std::weak_ptr<bool> alive = m_alive;
    // Erase later: we are inside the window's own destroy signal.
    (void)post_to_main_thread([this, alive, label] {
        if (!shell_alive(alive)) return;
        m_windows.erase(label);
        // Closing the last window asks for a normal exit, which the exit hook can still refuse;
        // the loop then goes on without windows.
        if (m_windows.empty()) request_exit(0);
    });
}

void Shell::leave_pages_then(const std::vector<std::string>& labels, std::function<void()> done) {
    // The count starts at the number of labels, and every label must take off one. With three
    // labels of which one is unknown, the unknown one counts down at once and the other two when
    // their pages have left.
    auto leave = TimedCountdown::start(static_cast<int>(labels.size()), k_page_leave_limit,
                                       [alive = std::weak_ptr<bool>(m_alive), done = std::move(done)] {
                                           if (shell_alive(alive) && done) done();
                                       });
    for (const auto& label : labels) {
        if (WebWindow* window = find_window(label)) window->leave_page([leave] { leave->count_down(); });
        else leave->count_down();
    }
}

void Shell::request_exit(int code) {
    // The hook is asked on every request, also while an earlier exit is under way.
    if (m_options.exit_requested && !m_options.exit_requested(code)) return;
    // Stored before the pending check, so a later request changes the code without leaving the
    // pages twice: request_exit(0) followed by request_exit(k_restart_exit_code) during the wait
    // makes run() return the restart code.
    m_exit_code = code;
    if (m_exit_pending) return;
    m_exit_pending = true;
    // Without a loop there is nothing to quit; run() sees the pending flag, skips the loop and
    // returns the code.
    if (!m_running) return;
    // Pages go first: ending the loop tears the views down with the process, and a page's
    // pagehide handlers (a note's unsaved draft) would race the exit.
    leave_pages_then(window_labels(), [this] {
        // Checked again because the loop may have ended while the pages were leaving, and
        // gtk_main_quit needs a running one.
        if (m_running) gtk_main_quit();
    });
}

void Shell::stop(int code) {
    m_exit_code = code;
    // Also covers a stop before run(), which then returns the code without entering the loop.
    // Unlike request_exit, this does not wait for the pages.
    m_exit_pending = true;
    if (m_running) gtk_main_quit();
}

int Shell::run() {
    mark_main_thread();
    set_main_thread_accepting(true);
    if (!m_exit_pending) {
        m_running = true;
        gtk_main();
        m_running = false;
    }
    // From here on posting fails, so callers learn that their closure will not run instead of
    // queueing it for a loop that has ended.
    set_main_thread_accepting(false);
    return m_exit_code;
}

}  // namespace halvo
