// halvo-cli: runs one command through the real dispatcher, without windows.
//
//   halvo-cli [--data-dir DIR] COMMAND [JSON-ARGS]
//   halvo-cli [--data-dir DIR] --sidecar [--telegram] [--capture-bridge]
//   halvo-cli [--data-dir DIR] --capture-bridge
//
// The answer's JSON goes to standard output (exit 0), an error text to standard error (exit 1):
// the whole error with its causes ("fetching ACP registry: Couldn't connect to server"), where
// a page gets only the first part. A name that is no command here is answered before the vault is
// claimed, so also while another process owns it.
// Every event a command sends is printed on standard error as one line "event NAME PAYLOAD".
// State is prepared as the application's start-up does it, nothing more: the diagnostic log, the
// configuration with its corrupt-file fallback, and the index database at the configured dbPath
// (opened and migrated; without it, database commands answer "database not initialized").
// Commands that need a window are not known here and answer "Command {} not found".
// Every command but the read-only ones first claims the vault as the desktop application does,
// so halvo-cli never writes notes or the index of a vault a running application owns.
//
// --sidecar runs a session: it claims the vault as the application does (refused while another
// process owns it), starts the sidecar as start-up does, then reads one "COMMAND [JSON-ARGS]" per
// line from standard input and answers each in order on standard output, "ok JSON" or
// "error TEXT", until input ends; then it ends the sidecar and any terminal login still running.
// The Terminal Login window is a stand-in: its opening and closing are printed on standard error
// ("window terminal-auth open", "window terminal-auth close"), and the page's readiness is the
// command terminal_auth_window_ready, so a login can be driven line by line.
//
// Dictation (start_speech, stop_speech) records the default microphone; its events are printed as
// they come. When input ends, a recording still running is stopped and its last events (the
// transcript, `speech_ended`) are waited for, as they are for a one-command run.
//
// --telegram also starts the Telegram bridge as start-up does (and stops it when input ends); the
// bot answers its messages as the application does.
//
// --capture-bridge runs a session (with the sidecar too when --sidecar is given) that also serves
// the capture bridge, on HALVO_CAPTURE_BRIDGE_PORT (0: any free port) or 3778; its address is
// printed on standard error as "capture-bridge listening on 127.0.0.1:PORT" before the first
// command is read. The main window is a stand-in printed as "window main show".
#include <algorithm>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "state/app_handle.h"
#include "commands/app_wiring.h"
#include "commands/application_commands.h"
#include "commands/analytics_commands.h"
#include "commands/command_table.h"
#include "commands/telegram_link_commands.h"
#include "capture_bridge/capture_bridge_server.h"
#include "capture_bridge/capture_token.h"
#include "config/config_fallback.h"
#include "config/config_file.h"
#include "sidecar/sidecar_supervisor.h"
#include "dev_log/dev_log_setup.h"
#include "secure_storage/secret_backend.h"
#include "speech/live_dictation.h"
#include "state/app_state.h"
#include "state/main_window.h"
#include "telegram/telegram_bridge.h"
#include "terminal_auth/terminal_auth_state.h"

namespace {

using namespace halvo;

constexpr std::string_view k_usage =
    "usage: halvo-cli [--data-dir DIR] COMMAND [JSON-ARGS]\n"
    "       halvo-cli [--data-dir DIR] --sidecar [--telegram] [--capture-bridge]\n"
    "       halvo-cli [--data-dir DIR] --capture-bridge\n";

class PrintingEmitter final : public Emitter {
public:
    Result<void> emit(std::string_view event, std::string_view payload_json) override {
        print_line("event " + std::string(event) + " " + std::string(payload_json));
        return {};
    }
    void print_line(const std::string& line) {
        std::lock_guard lock(m_mutex);
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    }

private:
    std::mutex m_mutex;
};

// No windows here: the Terminal Login window is a stand-in whose opening and closing are printed
// like events ("window terminal-auth open" / "close"). The page's part, reporting that it has
// loaded, is the command terminal_auth_window_ready sent like any other.
void fill_terminal_auth_window_stand_in(AppHooks& hooks, std::shared_ptr<PrintingEmitter> printer) {
    auto open = std::make_shared<std::atomic<bool>>(false);
    hooks.terminal_auth_window_exists = [open]() -> Result<bool> { return open->load(); };
    hooks.open_terminal_auth_window = [open, printer]() -> Result<void> {
        if (!open->exchange(true)) printer->print_line("window terminal-auth open");
        return {};
    };
    hooks.close_terminal_auth_window = [open, printer] {
        if (open->exchange(false)) printer->print_line("window terminal-auth close");
    };
}

// The main window too is a stand-in: showing it prints "window main show".
void manage_main_window_stand_in(AppHandle& app, std::shared_ptr<PrintingEmitter> printer) {
    auto window = std::make_shared<MainWindowHost>();
    window->show = [printer]() -> Result<void> {
        printer->print_line("window main show");
        return {};
    };
    app.states().manage(window);
}

struct Arguments {
    bool help = false;
    std::optional<std::filesystem::path> data_dir;
    bool sidecar_session = false;
    bool telegram = false;
    bool capture_bridge = false;
    std::string command;
    std::string payload = "{}";
};

std::optional<Arguments> parse_arguments(int argc, char** argv) {
    Arguments out;
    int i = 1;
    if (i < argc && (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h")) {
        out.help = true;
        return out;
    }
    if (i < argc && std::string_view(argv[i]) == "--data-dir") {
        if (i + 1 >= argc) return std::nullopt;
        out.data_dir = argv[i + 1];
        i += 2;
    }
    if (i >= argc) return std::nullopt;
    if (std::string_view(argv[i]) == "--sidecar" || std::string_view(argv[i]) == "--capture-bridge") {
        // Session options, each at most once; the Telegram bridge needs the sidecar's session.
        for (; i < argc; ++i) {
            std::string_view option = argv[i];
            bool* flag = option == "--sidecar"          ? &out.sidecar_session
                         : option == "--telegram"       ? &out.telegram
                         : option == "--capture-bridge" ? &out.capture_bridge
                                                        : nullptr;
            if (!flag || *flag) return std::nullopt;
            *flag = true;
        }
        if (out.telegram && !out.sidecar_session) return std::nullopt;
        return out;
    }
    // An unknown option is a mistake, not the name of a command.
    if (argv[i][0] == '-') return std::nullopt;
    out.command = argv[i++];
    if (i < argc) out.payload = argv[i++];
    if (i < argc) return std::nullopt;
    return out;
}

// Commands that change neither the vault, the index nor the configuration: they run beside a
// running application. Any other command, including one added later, takes the claim.
bool reads_only(std::string_view command) {
    static constexpr std::string_view k_readers[] = {
        "get_config", "is_configured", "get_build_info", "get_current_changelog_entry", "get_vault_layout_status",
        "list_provider_runtime_descriptors", "load_theme_file", "search", "check_openrouter_model_capabilities",
        "dev_log_event", "get_telegram_bot_token_status", "get_transcription_status", "get_analytics_status",
        // The transcription keys live in the secrets file, which has its own lock.
        "get_openai_transcription_key_status", "set_openai_transcription_api_key", "clear_openai_transcription_api_key",
        "get_groq_transcription_key_status", "set_groq_transcription_api_key", "clear_groq_transcription_api_key",
        // The ACP agents' files have their own lock.
        "list_acp_registry_agents", "install_managed_acp_agent", "uninstall_managed_acp_agent",
        // Attachments and notes are only read, and an asset is only handed to the opener.
        "get_notes_dir", "search_attachments", "snapshot_markdown_files", "open_trusted_asset",
        // Speech models are replaced whole by a rename; transcription only reads.
        "list_speech_models", "speech_model_info", "is_speech_available", "download_speech_model",
        "delete_speech_model", "transcribe_file",
        // Dictation reads the configuration and the microphone, and answers only through events.
        "start_speech", "stop_speech"};
    for (auto reader : k_readers)
        if (reader == command) return true;
    return false;
}

Result<void> register_managed_state(AppHandle& app, const std::filesystem::path& data_dir, bool claim_vault) {
    auto config_path = config_file_path(data_dir);
    HalvoConfig config = load_config_or_default(config_path);
    auto state = std::make_shared<AppState>(config_path, data_dir, DbConnection{}, config);
    // The claim comes before the database opens, as at the application's start.
    if (claim_vault) TRY(claim_configured_vault(*state));
    TRY(state->install_db(open_startup_connection(config, data_dir)));
    app.states().manage(state);
    register_idle_state(app);
    move_auth_env_values_at_startup(*state);
    return {};
}

// One answer, waited for: tasks answer on their own thread.
Answer run_one(const CommandTable& table, const std::shared_ptr<AppHandle>& app, std::string command, std::string payload) {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<Answer> answer;
    Reply reply([&](Answer given) {
        std::lock_guard lock(mutex);
        answer = std::move(given);
        answered.notify_all();
    });
    invoke_command(table, Invocation{std::move(command), Payload::json(std::move(payload)), reply, app});
    std::unique_lock lock(mutex);
    answered.wait(lock, [&] { return answer.has_value(); });
    return *answer;
}

// Stops a recording still running and waits for its thread to send its last events.
void finish_dictation(AppHandle& app) {
    auto speech = app.states().get<SpeechState>();
    if (!speech) return;
    stop_speech(*speech);
    if (!wait_for_dictation_end(*speech, std::chrono::minutes(2)))
        std::fprintf(stderr, "dictation did not end in time\n");
}

// Reads "COMMAND [JSON-ARGS]" lines until input ends; blank lines are skipped.
void run_session(const CommandTable& table, const std::shared_ptr<AppHandle>& app) {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos) continue;
        size_t end = line.find_first_of(" \t", start);
        std::string command = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string payload = end == std::string::npos ? std::string() : line.substr(end + 1);
        if (payload.find_first_not_of(" \t") == std::string::npos) payload = "{}";
        Answer answer = run_one(table, app, command, payload);
        std::string out = (answer.kind == Answer::Kind::Resolve ? "ok " : "error ") + answer.text + "\n";
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    auto arguments = parse_arguments(argc, argv);
    if (!arguments) {
        std::fputs(k_usage.data(), stderr);
        return 2;
    }
    if (arguments->help) {
        CommandTable table;
        register_headless_commands(table);
        std::fputs(k_usage.data(), stdout);
        std::fputs("commands:\n", stdout);
        for (const auto& name : table.names()) std::printf("  %s\n", name.c_str());
        return 0;
    }
    std::filesystem::path data_dir;
    if (arguments->data_dir) {
        data_dir = std::filesystem::absolute(*arguments->data_dir);
    } else {
        auto found = default_app_data_dir();
        if (!found.ok()) {
            std::fprintf(stderr, "%s\n", found.error().message().c_str());
            return 1;
        }
        data_dir = found.value();
    }
    open_dev_log(data_dir);
    *lock_app_data_dir() = data_dir;

    auto tasks = std::make_shared<TaskPool>();
    auto printer = std::make_shared<PrintingEmitter>();
    auto app = std::make_shared<AppHandle>(printer, tasks);
    fill_terminal_auth_window_stand_in(app->hooks(), printer);
    // No desktop here: a file handed to the opener is printed instead ("open {path}").
    app->hooks().open_file = [printer](const std::filesystem::path& path) -> Result<void> {
        printer->print_line("open " + path.string());
        return {};
    };
    manage_main_window_stand_in(*app, printer);
    fill_index_hooks(app->hooks());
    fill_telegram_hooks(app);
    fill_analytics_hooks(*app);
    const bool session = arguments->sidecar_session || arguments->capture_bridge;
    CommandTable table;
    register_headless_commands(table);
    if (!session && !table.find(arguments->command)) {
        std::fprintf(stderr, "%s\n", command_not_found_text(arguments->command).c_str());
        return 1;
    }
    const bool claim_vault = session || !reads_only(arguments->command);
    if (auto registered = register_managed_state(*app, data_dir, claim_vault); !registered.ok()) {
        std::fprintf(stderr, "%s\n", registered.error().message().c_str());
        return 1;
    }

    if (session) {
        std::unique_ptr<CaptureBridge> bridge;
        std::thread bridge_thread;
        if (arguments->capture_bridge) {
            auto token = load_or_create_capture_token(data_dir);
            if (!token.ok()) {
                std::fprintf(stderr, "%s\n", token.error().message().c_str());
                return 1;
            }
            CaptureBridgeOptions options;
            options.port = capture_bridge_port_setting();
            auto bound = CaptureBridge::bind(app, token.release_value(), options);
            if (!bound.ok()) {
                std::fprintf(stderr, "[capture bridge] failed to bind 127.0.0.1:%u: %s\n", unsigned(options.port),
                             bound.error().message().c_str());
                return 1;
            }
            bridge = bound.release_value();
            printer->print_line("capture-bridge listening on 127.0.0.1:" + std::to_string(bridge->port()));
            bridge_thread = std::thread([&bridge] { bridge->serve(); });
        }
        if (arguments->sidecar_session) start_sidecar(app);
        if (arguments->telegram) {
            start_telegram_bridge(*app);
        }
        run_session(table, app);
        finish_dictation(*app);
        if (bridge) {
            bridge->stop();
            bridge_thread.join();
        }
        stop_telegram_bridge(*app);
        if (arguments->sidecar_session) shutdown_sidecar();
        // A login still running ends with the session, as it does when the application quits.
        if (auto terminal = app->states().get<TerminalAuthState>()) end_terminal_auth_process(*terminal);
        tasks->wait_idle();
        app.reset();
        tasks.reset();
        return 0;
    }

    int status = 1;
    Reply reply([&status](Answer answer) {
        std::FILE* out = answer.kind == Answer::Kind::Resolve ? stdout : stderr;
        std::fprintf(out, "%s\n", (answer.cause.empty() ? answer.text : answer.cause).c_str());
        std::fflush(out);
        status = answer.kind == Answer::Kind::Resolve ? 0 : 1;
    });
    invoke_command(table, Invocation{arguments->command, Payload::json(arguments->payload), reply, app});
    tasks->wait_idle();
    finish_dictation(*app);
    // Saving a bot token starts the bridge's poll loop; it must not be inside the TLS library while
    // exit tears that library down.
    stop_telegram_bridge(*app);
    app.reset();
    tasks.reset();
    return status;
}
