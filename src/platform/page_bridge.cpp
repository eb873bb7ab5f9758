// The native end of the page bridge: one message per call, {cmd, args} as JSON text, answered
// with {ok, value} or {ok: false, error} as JSON text.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/json_reader.h"
#include "platform/bridge_message.h"
#include "platform/main_thread.h"
#include "platform/shell_internal.h"

namespace halvo::shell_detail {

namespace {

constexpr std::string_view k_plugin_prefix = "plugin:";

std::string envelope(bool ok, const std::string& text) {
    if (!ok) return dump_compact(nlohmann::json{{"ok", false}, {"error", text}});
    constexpr std::string_view head = "{\"ok\":true,\"value\":";
    std::string out;
    out.reserve(head.size() + text.size() + 5);
    out += head;
    out += text.empty() ? std::string_view("null") : std::string_view(text);
    out += '}';
    return out;
}

// Answers are built in the context the message came in, kept alive until the answer: a context
// of our own would be a second script engine in this process for no gain. Main thread only.
void give_answer(JSCContext* context, WebKitScriptMessageReply* reply, const std::string& body) {
    JSCValue* value = jsc_value_new_string(context, body.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
}

void answer_now(JSCContext* context, WebKitScriptMessageReply* reply, bool ok, const std::string& text) {
    give_answer(context, reply, envelope(ok, text));
}

// Keeps the reply alive until the answer, which may come from any thread; the answer itself is
// given on the main thread.
Answer make_answer(JSCContext* context, WebKitScriptMessageReply* reply) {
    // The last holder may be a worker (the command's reply outlives the answer posted to the main
    // thread). The context belongs to the main thread's script engine, so both are let go there;
    // once the loop has ended they die with the process.
    struct Held {
        Held(JSCContext* c, WebKitScriptMessageReply* r)
            : context(JSC_CONTEXT(g_object_ref(c))), reply(webkit_script_message_reply_ref(r)) {}
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        ~Held() {
            auto release = [c = context, r = reply] {
                webkit_script_message_reply_unref(r);
                g_object_unref(c);
            };
            if (on_main_thread()) release();
            else (void)post_to_main_thread(std::move(release));
        }
        JSCContext* context;
        WebKitScriptMessageReply* reply;
    };
    auto held = std::make_shared<Held>(context, reply);
    // The envelope is written on the answering thread: for a long answer (every note of the vault)
    // copying it on the main thread held the whole window.
    return [held](bool ok, std::string text) {
        auto give = [held, body = envelope(ok, text)] { give_answer(held->context, held->reply, body); };
        if (on_main_thread()) give();
        else (void)post_to_main_thread(std::move(give));
    };
}

void invoke_command(Shell& shell, const std::string& label, std::string command, std::string payload, Answer answer) {
    InvokeHandler handler = shell.options().invoke_handler;
    InvokeRequest request{std::move(command), std::move(payload), label};
    InvokeReply reply([answer = std::move(answer)](bool ok, std::string text) { answer(ok, std::move(text)); });
    if (!handler) {
        reply.reject(command_not_found_text(request.command));
        return;
    }
    shell.workers().submit([handler = std::move(handler), request = std::move(request), reply]() mutable {
        handler(std::move(request), reply);
    });
}

}  // namespace

void handle_bridge_message(Shell& shell, WebWindow& window, JSCValue* message, WebKitScriptMessageReply* reply) {
    JSCContext* context = jsc_value_get_context(message);
    if (!shell.is_own_page(window.current_url())) {
        answer_now(context, reply, false, "page bridge is not available to this page");
        return;
    }
    if (!jsc_value_is_string(message)) {
        answer_now(context, reply, false, "invalid bridge message");
        return;
    }
    char* raw = jsc_value_to_string(message);
    std::string text = raw ? raw : "";
    g_free(raw);
    auto decoded = decode_bridge_message(text);
    if (!decoded.ok()) {
        answer_now(context, reply, false, decoded.error().message());
        return;
    }
    std::string command = std::move(decoded->command);
    const nlohmann::json& args = decoded->args;
    Answer answer = make_answer(context, reply);

    if (command.rfind(k_plugin_prefix, 0) == 0) {
        std::string rest = command.substr(k_plugin_prefix.size());
        size_t bar = rest.find('|');
        if (bar == std::string::npos) {
            answer(false, "unknown plugin operation " + rest);
            return;
        }
        run_plugin_operation(shell, window, rest.substr(0, bar), rest.substr(bar + 1), args, std::move(answer));
        return;
    }
    invoke_command(shell, window.label(), std::move(command), std::move(decoded->args_text), std::move(answer));
}

void run_plugin_operation(Shell& shell, WebWindow& window, const std::string& plugin, const std::string& operation,
                          const nlohmann::json& args, Answer answer) {
    const auto& options = shell.options();
    // The first-frame and first-listener reports are the shell's own signals, not operations pages
    // are granted.
    if (plugin == "window" && operation == "painted") {
        if (options.page_painted) options.page_painted(window.label());
        answer(true, "null");
        return;
    }
    if (plugin == "event" && operation == "listening") {
        window.page_listening();
        answer(true, "null");
        return;
    }
    if (!options.plugin_gate || !options.plugin_gate(window.label(), plugin, operation)) {
        answer(false, "plugin operation " + plugin + "." + operation + " not allowed");
        return;
    }
    if (plugin == "dialog" && options.scripted_dialogs && (operation == "open" || operation == "save")) {
        answer(true, options.scripted_dialogs->next());
    } else if (plugin == "dialog") {
        run_dialog(window, operation, args, std::move(answer));
    } else if (plugin == "opener" && operation == "open_url") {
        std::string url = args.is_object() && args.contains("url") && args["url"].is_string() ? args["url"].get<std::string>() : "";
        if (!opener_allows_url(url)) {
            answer(false, "opening this address is not allowed: " + url);
            return;
        }
        auto opener = options.opener;
        shell.workers().submit([opener, url, answer = std::move(answer)] {
            if (!opener) return answer(false, "no opener available");
            auto opened = opener->open_url(url);
            if (opened.ok()) answer(true, "null");
            else answer(false, opened.error().message());
        });
    } else if (plugin == "autostart" && options.autostart) {
        if (operation == "is_enabled") return answer(true, options.autostart->is_enabled() ? "true" : "false");
        auto changed = operation == "enable" ? options.autostart->enable() : options.autostart->disable();
        if (changed.ok()) answer(true, "null");
        else answer(false, changed.error().to_string());
    } else if (plugin == "window" && operation == "start_dragging") {
        window.begin_drag();
        answer(true, "null");
    } else if (plugin == "window" && operation == "toggle_maximize") {
        window.toggle_maximize();
        answer(true, "null");
    } else {
        answer(false, "unknown plugin operation " + plugin + "." + operation);
    }
}

}  // namespace halvo::shell_detail
