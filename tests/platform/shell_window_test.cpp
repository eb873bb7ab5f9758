// The shell with real windows and web views (run under Xvfb): page bridge, events, the asset
// scheme, the navigation guard and stored page data. Pages are scripted and report back through
// the command "report".
#include <glib.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "context/app_context.h"
#include "dev_log/dev_log.h"
#include "lib/asset_scheme.h"
#include "lib/navigation_guard.h"
#include "platform/main_thread.h"
#include "platform/shell.h"
#include "support/main_loop_pump.h"
#include "support/test_support.h"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Notes each URL instead of opening it and reports success. Both methods take the mutex, so a test
// can poll count() while another thread is in open_url(). The match is on the exact string, and a
// URL that was not opened counts as 0.
class RecordingOpener final : public Opener {
public:
    Result<void> open_url(const std::string& url) override {
        std::lock_guard lock(mutex);
        urls.push_back(url);
        return {};
    }
    size_t count(const std::string& url) {
        std::lock_guard lock(mutex);
        return static_cast<size_t>(std::count(urls.begin(), urls.end(), url));
    }
    std::mutex mutex;
    std::vector<std::string> urls;
};

// Put in front of the page scripts. The value is sent as JSON text, so a reported string arrives
// with its quotes: 'error' becomes "\"error\"" on the C++ side. JSON.stringify(undefined) gives
// undefined rather than a string, so undefined is turned into null first.
const char* k_page_prelude = R"JS(
const B = window.HalvoBridge;
const r = (name, value) => B.invoke('report', { name, value: JSON.stringify(value === undefined ? null : value) });
)JS";

// A test registers scripts with page(), builds the shell with start() and shows a page with
// open_main(); the script's reports land in m_reports, where wait_report() finds them while the
// main loop is pumped. m_mutex guards m_pages and m_reports, because the shell's handlers touch
// them as well as the test, and the command handler runs off the main thread.
class ShellWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_OK(init_gtk());
        // Static, so the directory and the log in it outlast the individual tests. The sink is
        // installed once for the suite, and the tests that follow share this log.
        static TempDir log_dir;
        s_log_path = log_dir / "halvo-dev.log";
        install_dev_log_sink(s_log_path, std::fopen(s_log_path.c_str(), "a"));
    }

    // The handlers capture this and look pages up at request time, so page() may be called before
    // or after start(), as long as it comes before the page is opened. The extra handler gets the
    // commands other than "report"; without one they are rejected as unknown.
    void start(const std::filesystem::path& data_dir, InvokeHandler extra = nullptr) {
        ShellOptions options;
        options.data_dir = data_dir;
        options.page_handler = [this](const std::string& url) {
            std::string path = url.substr(url.find("localhost/") + 10);
            path = path.substr(0, path.find('?'));
            std::lock_guard lock(m_mutex);
            auto it = m_pages.find(path);
            if (it == m_pages.end()) return SchemeResponse{404, "not found", {}};
            return SchemeResponse{200, "<!doctype html><html><body>" + it->second + "</body></html>",
                                  {{"Content-Type", "text/html; charset=utf-8"}}};
        };
        auto vault = m_vault;
        options.asset_handler = [vault](const std::string& url) { return serve_asset(vault, url); };
        options.invoke_handler = [this, extra](InvokeRequest request, InvokeReply reply) {
            if (request.command == "report") {
                std::lock_guard lock(m_mutex);
                auto args = nlohmann::json::parse(request.payload_json);
                m_reports[args["name"].get<std::string>()] = args["value"].get<std::string>();
                // Falls to false with the first report that arrives on the main thread and cannot
                // rise again, so one check at the end of a test covers the reports received so
                // far.
                m_off_main_thread = m_off_main_thread && !on_main_thread();
                return reply.resolve("null");
            }
            if (extra) return extra(std::move(request), std::move(reply));
            reply.reject(command_not_found_text(request.command));
        };
        auto context = build_app_context();
        options.plugin_gate = [context](const std::string& label, const std::string& plugin, const std::string& op) {
            return capability_allows(context.capability, label, plugin, op);
        };
        options.navigation = [this](const std::string&, const std::string& url) {
            // The effects are built anew for each navigation, but the filter they point to is a
            // fixture member, so what it holds carries over from one navigation to the next.
            NavigationEffects effects{[this](const std::string& external) { (void)m_opener->open_url(external); }, &m_filter};
            return on_navigation(url, "halvo-app", effects);
        };
        options.opener = m_opener;
        auto shell = Shell::create(std::move(options));
        ASSERT_OK(shell);
        m_shell = std::move(shell.value());
    }

    void page(const std::string& path, const std::string& script) {
        std::lock_guard lock(m_mutex);
        m_pages[path] = std::string("<h1>test</h1><script>") + k_page_prelude + script + "</script>";
    }

    void open_main(const std::string& path) {
        WindowSpec spec{"main", m_shell->page_url(path), "Halvo", 640, 480, 0, 0, true, true, false};
        ASSERT_OK(m_shell->create_window(spec));
    }

    bool pump_until(const std::function<bool()>& done) { return testing::pump_until(done); }

    // Nothing reported yet is nullopt, which differs from a reported null: that one is the text
    // "null".
    std::optional<std::string> report(const std::string& name) {
        std::lock_guard lock(m_mutex);
        auto it = m_reports.find(name);
        if (it == m_reports.end()) return std::nullopt;
        return it->second;
    }

    // The lock is taken inside report() for a single lookup and given up between polls, so the
    // command handler can store the report that is being waited for.
    bool wait_report(const std::string& name) {
        return pump_until([&] { return report(name).has_value(); });
    }

    // Members are destroyed in reverse order of declaration, which would take the maps and the
    // mutex away before the shell whose handlers use them. Dropping the shell here ends it while
    // they still exist.
    void TearDown() override { m_shell.reset(); }

    static inline std::filesystem::path s_log_path;
    TempDir m_dir;
    std::filesystem::path m_vault = m_dir / "vault";
    std::shared_ptr<RecordingOpener> m_opener = std::make_shared<RecordingOpener>();
    ExternalOpenFilter m_filter;
    std::unique_ptr<Shell> m_shell;
    std::mutex m_mutex;
    std::map<std::string, std::string> m_pages;
    std::map<std::string, std::string> m_reports;
    bool m_off_main_thread = true;
};

TEST_F(ShellWindowTest, InvokeReachesCommandsOffTheMainThreadAndEventsReachListeners) {
    // The handler below stores the reply from another thread while the test body reads it, hence a
    // lock of its own.
    std::mutex slow_mutex;
    std::optional<InvokeReply> slow_reply;
    start(m_dir / "data", [&](InvokeRequest request, InvokeReply reply) {
        if (request.command == "echo") return reply.resolve(request.payload_json);
        if (request.command == "slow") {
            std::lock_guard lock(slow_mutex);
            // Returning without an answer leaves the page's promise pending; the kept copy of the
            // reply settles it later from the test body.
            slow_reply = reply;
            return;
        }
        reply.reject(command_not_found_text(request.command));
    });
    page("index.html", R"JS(
B.listen('greeting', (e) => r('event', e.payload));
B.invoke('echo', { x: 1, text: 'ä' }).then((v) => r('echo', v), (e) => r('echo-error', e));
B.invoke('no_such_command').then((v) => r('unknown', v), (e) => r('unknown-error', e));
B.invoke('slow').then((v) => r('slow', v));
B.invoke('echo', { fast: true }).then((v) => r('fast', v));
B.invoke('plugin:window|close').then((v) => r('denied', v), (e) => r('denied-error', e));
r('ready', true);
)JS");
    open_main("index.html");
    ASSERT_TRUE(wait_report("ready"));
    ASSERT_TRUE(wait_report("echo"));
    // The arguments reach the command as the page wrote them, key order included.
    EXPECT_EQ(report("echo"), R"({"x":1,"text":"ä"})");
    ASSERT_TRUE(wait_report("unknown-error"));
    EXPECT_EQ(report("unknown-error"), "\"Command no_such_command not found\"");
    ASSERT_TRUE(wait_report("denied-error"));
    EXPECT_EQ(report("denied-error"), "\"plugin operation window.close not allowed\"");

    // A command that has not answered yet holds up neither the window nor other commands.
    ASSERT_TRUE(wait_report("fast"));
    // The page sent "slow" before "fast", so a report for the later command while the earlier one
    // has none shows that they do not wait for each other.
    EXPECT_FALSE(report("slow"));
    {
        std::lock_guard lock(slow_mutex);
        ASSERT_TRUE(slow_reply);
        slow_reply->resolve("\"done\"");
    }
    ASSERT_TRUE(wait_report("slow"));
    EXPECT_EQ(report("slow"), "\"done\"");

    // The script set up its listener in its first statement, ahead of the reports already awaited,
    // so the event is emitted to a page that is listening.
    m_shell->emit("greeting", R"({"hello":"world"})");
    ASSERT_TRUE(wait_report("event"));
    EXPECT_EQ(report("event"), R"({"hello":"world"})");
    EXPECT_TRUE(m_off_main_thread);
}

TEST_F(ShellWindowTest, AssetSchemeServesVaultImagesAndNothingOutsideTheVault) {
    auto png = testing::read_file(testing::source_dir() / "ui" / "halvo-icon.png");
    testing::write_file(m_vault / "assets" / "photo.png", png);
    // The same image bytes as inside the vault, so a failed probe comes from where the file lies
    // and not from a picture that cannot be decoded.
    testing::write_file(m_dir / "outside.png", png);
    std::filesystem::create_symlink(m_dir / "outside.png", m_vault / "assets" / "link.png");
    start(m_dir / "data");
    std::string absolute = "asset://localhost/" + (m_dir / "outside.png").string();
    // The dotdot probe hides its separators in percent codes: %2E%2E%2F..%2Foutside.png decodes to
    // ../../outside.png, which from the vault's assets folder is the file written beside the
    // vault. The symlink probe has a plain name inside assets, and just its target lies outside.
    page("index.html", R"JS(
function probe(name, src) {
  const img = new Image();
  img.onload = () => r(name, 'loaded ' + img.naturalWidth);
  img.onerror = () => r(name, 'error');
  img.src = src;
}
probe('vault', 'asset://localhost/photo.png');
probe('dotdot', 'asset://localhost/%2E%2E%2F..%2Foutside.png');
probe('absolute', ')JS" + absolute + R"JS(');
probe('symlink', 'asset://localhost/link.png');
)JS");
    open_main("index.html");
    for (const char* name : {"vault", "dotdot", "absolute", "symlink"}) ASSERT_TRUE(wait_report(name)) << name;
    EXPECT_EQ(report("vault"), "\"loaded 256\"");
    EXPECT_EQ(report("dotdot"), "\"error\"");
    EXPECT_EQ(report("absolute"), "\"error\"");
    EXPECT_EQ(report("symlink"), "\"error\"");
}

TEST_F(ShellWindowTest, NavigationGuardBlocksFilesAndHandsForeignPagesToTheOpenerOnce) {
    start(m_dir / "data");
    // The two clicks ask for the same foreign page, and the last navigation asks for a local file.
    // The timer reports the address after the script has run to its end, so it shows whether any
    // of these moved the page.
    page("index.html", R"JS(
const link = document.createElement('a');
link.href = 'https://example.com/x';
link.textContent = 'x';
document.body.append(link);
link.click();
link.click();
B.listen('next', () => { location.href = 'https://example.com/z'; });
location.href = 'file:///etc/passwd';
setTimeout(() => r('clicked', location.href), 0);
)JS");
    open_main("index.html");
    ASSERT_TRUE(wait_report("clicked"));
    EXPECT_EQ(report("clicked"), "\"halvo-app://localhost/index.html\"");
    m_shell->emit("next", "null");
    // The page asks for z after both clicks on x, so x is counted once a later request has come
    // through; a count of 1 then means that the repeated click was not opened again.
    ASSERT_TRUE(pump_until([&] { return m_opener->count("https://example.com/z") == 1; }));
    EXPECT_EQ(m_opener->count("https://example.com/x"), 1u);

    // WebKit itself refuses a page's navigation to file:; a load the shell is asked for goes
    // through the guard, which refuses it with a log line.
    WebWindow* window = m_shell->find_window("main");
    window->load_url("file:///etc/passwd");
    const std::string line = "WARN external_links.blocked_navigation url=file:///etc/passwd";
    // The refusal has no reply to wait for, so the shared log file is read again on each poll
    // until the line turns up.
    ASSERT_TRUE(pump_until([&] { return testing::read_file(s_log_path).find(line) != std::string::npos; }));
    EXPECT_EQ(window->current_url(), "halvo-app://localhost/index.html");
}

// A page whose web process has ended is left at once, without a load (which would start a web
// process in the middle of an exit); one whose process ends while it is being left is left then.
TEST_F(ShellWindowTest, LeavingAPageWhoseProcessEndedStartsNoLoad) {
    // What one web view has signalled since it was connected: ended counts terminated web
    // processes, committed counts loads that got as far as replacing the page.
    struct Seen {
        int ended = 0;
        int committed = 0;
    };
    // A fresh shell showing a page that has started; what its view goes through from then on.
    auto shown = [&](Seen& seen) -> WebWindow* {
        m_shell.reset();
        {
            std::lock_guard lock(m_mutex);
            // A "ready" left over from the previous shell would satisfy wait_report() at once,
            // before the new page has run.
            m_reports.clear();
        }
        start(m_dir / "data");
        page("index.html", "r('ready', true);");
        open_main("index.html");
        // ASSERT macros return from the function without a value, which a lambda returning a
        // pointer cannot do, so failure is passed on as null and the caller asserts.
        if (!wait_report("ready")) return nullptr;
        WebWindow* window = m_shell->find_window("main");
        // Connected after "ready", so the commit of the page's own first load is not counted. The
        // handlers keep a raw pointer to seen, which therefore has to outlive the connection; the
        // test disconnects by that same pointer.
        g_signal_connect(window->web_view(), "web-process-terminated",
                         G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, Seen* s) { ++s->ended; }), &seen);
        g_signal_connect(window->web_view(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, Seen* s) {
                             if (event == WEBKIT_LOAD_COMMITTED) ++s->committed;
                         }), &seen);
        return window;
    };

    Seen before;
    WebWindow* window = shown(before);
    ASSERT_NE(window, nullptr);
    webkit_web_view_terminate_web_process(window->web_view());
    ASSERT_TRUE(pump_until([&] { return before.ended == 1; }));
    bool left = false;
    window->leave_page([&] { left = true; });
    // Checked without pumping the main loop: with the process already gone, the callback has to
    // run inside leave_page() itself.
    EXPECT_TRUE(left);
    g_signal_handlers_disconnect_by_data(window->web_view(), &before);

    Seen during;
    window = shown(during);
    ASSERT_NE(window, nullptr);
    left = false;
    window->leave_page([&] { left = true; });
    // Leaving was asked for first and the main loop has not run since, so the process ends while
    // the page is still being left.
    webkit_web_view_terminate_web_process(window->web_view());
    ASSERT_TRUE(pump_until([&] { return left; }));
    EXPECT_EQ(during.ended, 1);
    EXPECT_EQ(during.committed, 0);
    g_signal_handlers_disconnect_by_data(window->web_view(), &during);
}

TEST_F(ShellWindowTest, PageStorageSurvivesARestart) {
    auto data = m_dir / "data";
    start(data);
    page("index.html", R"JS(
const before = localStorage.getItem('halvo_probe');
localStorage.setItem('halvo_probe', 'kept');
r('stored', before);
)JS");
    open_main("index.html");
    ASSERT_TRUE(wait_report("stored"));
    EXPECT_EQ(report("stored"), "null");
    // The first shell has to be gone before a second one opens the same data directory; the page
    // script stays in m_pages and is served again without another page() call.
    m_shell.reset();
    {
        // Without this the first run's "stored" report would end the wait below and be compared in
        // place of the new one.
        std::lock_guard lock(m_mutex);
        m_reports.clear();
    }
    start(data);
    open_main("index.html");
    ASSERT_TRUE(wait_report("stored"));
    EXPECT_EQ(report("stored"), "\"kept\"");
}

}  // namespace
}  // namespace halvo
