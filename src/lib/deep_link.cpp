/*
 * Takes links of the "halvo" scheme from parsing to a saved note. handle_deep_link parses one
 * link, shows the main window, tells the UI and hands a capture with an address to a spawned task,
 * so the caller does not wait for the fetch. That task fetches and writes through import_page and
 * turns the outcome into events. A batch is checked whole before its first link is handled, and
 * deep_link_arguments picks such links out of a command line.
 */
#include "lib/deep_link.h"

#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "core/json_reader.h"
#include "core/text_trim.h"
#include "media/page_fetch.h"
#include "media/web_address.h"
#include "notes/source_notes.h"
#include "state/app_handle.h"
#include "state/main_window.h"

namespace halvo {

namespace {

std::string import_title(const FetchedPage& page, const std::string& address) {
    // A title of nothing but white space counts as missing. The host comes next, then the address
    // itself: a blank title on host example.org gives "Capture from example.org".
    if (page.title && !trim_white_space(*page.title).empty()) return truncate_title(*page.title);
    auto parsed = parse_web_address(address);
    if (parsed.ok() && parsed->host && !parsed->host->empty())
        return truncate_title(fmt::format("Capture from {}", *parsed->host));
    return truncate_title(address);
}

Result<NotePage> import_page(AppHandle& app, const std::string& address) {
    PageFetchOptions options;
    options.origin = FetchOrigin::Outside;
    options.total_timeout = k_outside_capture_fetch_timeout;
    auto page = TRY(fetch_page_content(app, address, options));
    // Tested before the write, so a page that came as a file or was refused as media leaves no
    // note behind.
    if (page.file_path || page.media_refused) return Error("deep-link import currently supports readable web pages only");
    auto state = app.states().get<AppState>();
    if (!state) return Error("state not managed");
    CreateSourceNoteInput input;
    input.title = import_title(page, address);
    input.sourceKind = "url";
    input.content = page.text.value_or("");
    input.sourceUrl = address;
    return write_source_note(*state, std::move(input));
}

}  // namespace

Result<void> handle_deep_link(const std::shared_ptr<AppHandle>& app, std::string_view link) {
    auto parsed = TRY(parse_web_address(link));
    if (parsed.scheme != "halvo") return {};
    // Done before the host is checked, so a "halvo" link with another host also raises the window;
    // a failure to show it does not stop the capture.
    if (auto window = app->states().get<MainWindowHost>(); window && window->show) (void)window->show();
    if (parsed.host != std::optional<std::string>("capture")) return {};

    std::optional<std::string> mode;
    std::optional<std::string> url;
    // A repeated name keeps its last value: mode=a&mode=url ends as "url".
    for (auto& [name, value] : decode_form_pairs(parsed.query.value_or(""))) {
        if (name == "mode") mode = std::move(value);
        else if (name == "url") url = std::move(value);
    }
    (void)emit_app_event(*app, "external_capture_wake",
                         nlohmann::ordered_json{{"mode", value_or_null(mode)}, {"rawUrl", std::string(link)}, {"url", value_or_null(url)}});
    if (mode == std::optional<std::string>("url") && url) {
        // The task holds its own share of the handle and a copy of the address, as it may outlast
        // this call.
        app->tasks().spawn([app, address = *url] { deep_link_import_task(app, address); });
    }
    return {};
}

void deep_link_listener(const std::shared_ptr<AppHandle>& app, std::string_view batch_json) {
    auto batch = parse_json_text(batch_json);
    if (!batch.ok() || batch->kind != JsonNode::Kind::Array) return;
    std::vector<std::string> links;
    for (const auto& element : batch->elements) {
        // Links are only collected here, so one bad element at the end still keeps the earlier
        // ones from being acted on.
        if (!element.is_string() || !parse_web_address(element.text).ok()) return;
        links.push_back(element.text);
    }
    for (const auto& link : links) (void)handle_deep_link(app, link);
}

void deep_link_import_task(const std::shared_ptr<AppHandle>& app, const std::string& address) {
    auto note = import_page(*app, address);
    if (!note.ok()) {
        std::fprintf(stderr, "[deep-link] import failed: %s\n", note.error().message().c_str());
        (void)emit_app_event(*app, "external_capture_error",
                             nlohmann::ordered_json{{"message", note.error().message()}, {"url", address}});
        return;
    }
    (void)app->emitter().emit("notes_changed", "null");
    (void)emit_app_event(*app, "external_capture_imported",
                         nlohmann::ordered_json{{"pageId", note->pageId}, {"sourceKind", "url"}, {"title", note->title}});
}

std::vector<std::string> deep_link_arguments(const std::vector<std::string>& arguments) {
    std::vector<std::string> links;
    for (size_t i = 1; i < arguments.size(); ++i) {
        auto parsed = parse_web_address(arguments[i]);
        if (parsed.ok() && parsed->scheme == "halvo") links.push_back(arguments[i]);
    }
    return links;
}

}  // namespace halvo
