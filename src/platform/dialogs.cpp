// Native dialogs for pages: file and folder choosers, message, ask and confirm. Each is shown
// without a nested loop and answered from its response signal, so the window keeps running.
#include <gtk/gtk.h>

#include "core/json_reader.h"
#include "platform/shell_internal.h"

namespace halvo::shell_detail {

namespace {

// The checks run in this order because contains and a lookup by key make sense only on an object,
// and looking up a missing key in a const value is not allowed. A value of another type counts as
// missing.
std::string text_arg(const nlohmann::json& args, const char* key, std::string fallback = "") {
    if (args.is_object() && args.contains(key) && args[key].is_string()) return args[key].get<std::string>();
    return fallback;
}

// Only a real JSON true counts: 1 and "true" both give false.
bool bool_arg(const nlohmann::json& args, const char* key) {
    return args.is_object() && args.contains(key) && args[key].is_boolean() && args[key].get<bool>();
}

void add_filters(GtkFileChooser* chooser, const nlohmann::json& args) {
    if (!args.is_object() || !args.contains("filters") || !args["filters"].is_array()) return;
    for (const auto& entry : args["filters"]) {
        if (!entry.is_object()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, text_arg(entry, "name", "Files").c_str());
        if (entry.contains("extensions") && entry["extensions"].is_array()) {
            for (const auto& ext : entry["extensions"]) {
                // Extensions come without their dot: "png" becomes the pattern "*.png".
                if (ext.is_string()) gtk_file_filter_add_pattern(filter, ("*." + ext.get<std::string>()).c_str());
            }
        }
        // The chooser takes ownership of the filter, so it is not released here.
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

// What a response handler needs after the function that showed the dialog has returned. It is
// allocated there and freed by the handler.
struct PendingDialog {
    Answer answer;
    bool multiple = false;
    std::string operation;
};

// Answers with JSON text: picking /a gives "/a", picking /a and /b with multiple set gives
// ["/a","/b"], and cancelling gives null. Cancelling is still a success, so the page's promise
// resolves.
void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    // Takes back ownership of the allocation made in show_chooser, so it is freed on return; the
    // handler must therefore run once per dialog.
    std::unique_ptr<PendingDialog> pending(static_cast<PendingDialog*>(data));
    nlohmann::json result = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        if (pending->multiple) {
            result = nlohmann::json::array();
            GSList* files = gtk_file_chooser_get_filenames(chooser);
            for (GSList* it = files; it; it = it->next) {
                // The JSON value copies the characters, so the name can be freed right after. The
                // list cells are freed separately below.
                result.push_back(static_cast<char*>(it->data));
                g_free(it->data);
            }
            g_slist_free(files);
        } else if (char* file = gtk_file_chooser_get_filename(chooser)) {
            result = file;
            g_free(file);
        }
    }
    pending->answer(true, dump_compact(result));
    // Drops the reference that creating the native chooser gave us. The file names have to be read
    // before this.
    g_object_unref(dialog);
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<PendingDialog> pending(static_cast<PendingDialog*>(data));
    // Closing the dialog without a button gives another response code, so it counts as no.
    bool yes = response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK;
    pending->answer(true, pending->operation == "message" ? "null" : (yes ? "true" : "false"));
    // A message dialog is a toplevel widget that GTK itself holds, so it is destroyed rather than
    // unreferenced.
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Returns as soon as the chooser is on screen; the answer comes later from on_chooser_response.
void show_chooser(WebWindow& window, const std::string& operation, const nlohmann::json& args, Answer answer) {
    bool save = operation == "save";
    // Saving ignores "directory", and "multiple" below, so a save yields at most one path.
    bool directory = !save && bool_arg(args, "directory");
    GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                       : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
    std::string title = text_arg(args, "title", save ? "Save" : (directory ? "Choose Folder" : "Open"));
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(window.gtk_window()), action,
                                                              nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    // Ownership passes to the signal handler as a raw pointer, since a GTK callback carries only
    // that.
    auto* pending = new PendingDialog{std::move(answer), !save && bool_arg(args, "multiple"), operation};
    gtk_file_chooser_set_select_multiple(chooser, pending->multiple);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    std::string default_path = text_arg(args, "defaultPath");
    if (!default_path.empty()) {
        // Existing folders are tested for first, so one becomes the starting folder for open and
        // save alike.
        if (g_file_test(default_path.c_str(), G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, default_path.c_str());
        else if (save) gtk_file_chooser_set_current_name(chooser, default_path.c_str());
        else gtk_file_chooser_set_filename(chooser, default_path.c_str());
    }
    add_filters(chooser, args);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void show_message(WebWindow& window, const std::string& operation, const nlohmann::json& args, Answer answer) {
    // The arguments may be a bare string, which is then the message itself.
    std::string message = args.is_string() ? args.get<std::string>() : text_arg(args, "message");
    std::string kind = text_arg(args, "kind", "info");
    GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : (kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO);
    GtkButtonsType buttons = operation == "ask" ? GTK_BUTTONS_YES_NO
                                                : (operation == "confirm" ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK);
    // Ask and confirm show the question type whatever "kind" says, so "kind" matters only for
    // message.
    if (operation != "message") type = GTK_MESSAGE_QUESTION;
    // The text goes in through "%s" so that a percent sign in it, as in "50% done", is not read as
    // a format.
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window.gtk_window()), GTK_DIALOG_MODAL, type, buttons, "%s",
                                               message.c_str());
    std::string title = text_arg(args, "title");
    if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    auto* pending = new PendingDialog{std::move(answer), false, operation};
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), pending);
    gtk_widget_show_all(dialog);
}

}  // namespace

// Each branch returns, so the answer is moved at most once. An unknown operation such as "print"
// is refused at once with "unknown plugin operation dialog.print"; the others are answered when
// the user responds.
void run_dialog(WebWindow& window, const std::string& operation, const nlohmann::json& args, Answer answer) {
    if (operation == "open" || operation == "save") return show_chooser(window, operation, args, std::move(answer));
    if (operation == "message" || operation == "ask" || operation == "confirm") {
        return show_message(window, operation, args, std::move(answer));
    }
    answer(false, "unknown plugin operation dialog." + operation);
}

}  // namespace halvo::shell_detail
