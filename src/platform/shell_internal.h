// Pieces of the shell shared between its source files; not for use outside src/platform.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/shell.h"

typedef struct _JSCValue JSCValue;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;

namespace halvo::shell_detail {

// Answers one bridge call: ok with the result's JSON text, or not ok with the error text. Safe to
// call from any thread, once.
using Answer = std::function<void(bool ok, std::string text)>;

// The bridge's message handler: parses {cmd, args}, checks the page's origin, and routes the call
// to a plug-in operation or to the application's invoke handler.
void handle_bridge_message(Shell& shell, WebWindow& window, JSCValue* message, WebKitScriptMessageReply* reply);

// Runs a plug-in operation ("dialog", "open") for a page of the window. Main thread.
void run_plugin_operation(Shell& shell, WebWindow& window, const std::string& plugin, const std::string& operation,
                          const nlohmann::json& args, Answer answer);

// GTK file and message dialogs, answered asynchronously on the main thread.
void run_dialog(WebWindow& window, const std::string& operation, const nlohmann::json& args, Answer answer);

}  // namespace halvo::shell_detail
