/*
 * Takes a capture through a fixed order: trim the fields, choose the source kind, fetch the page
 * if no content came, build title and body, write the note, then announce it. The helpers only
 * choose and join text from values the import has trimmed, while the import does the fetching,
 * writing and sending. Each step that fails returns at once, so the events and the window follow
 * only a note that was written.
 */
#include "capture_bridge/capture_import.h"

#include <future>
#include <vector>

#include <fmt/format.h>

#include "core/text_trim.h"
#include "media/web_address.h"
#include "notes/notes_clock.h"
#include "notes/source_notes.h"
#include "state/app_handle.h"
#include "state/main_window.h"

namespace halvo {

namespace {

constexpr const char* k_media_refused =
    "loopback capture only supports readable web pages right now; file imports still need the desktop UI";

// A kind given in the request wins. Otherwise the choice rests on what was sent: a selection equal
// to the content, or sent without content, gives browser_selection, while selection "b" with
// content "a b c" gives browser_article. With neither, the result is url.
std::string source_kind_of(const CaptureRequest& request, const std::optional<std::string>& selection,
                           const std::string& content) {
    if (auto kind = trimmed_unless_blank(request.kind)) return source_kind_text(*kind);
    if (selection && (*selection == content || content.empty())) return "browser_selection";
    if (!content.empty()) return "browser_article";
    return "url";
}

// Expects trimmed values, so a title that is present is never blank. A URL that does not parse, or
// has no host, falls through to the local time.
std::string title_of(const std::optional<std::string>& title, const std::optional<std::string>& url) {
    if (title) return truncate_title(*title);
    if (url) {
        auto parsed = parse_web_address(*url);
        if (parsed.ok() && parsed->host && !parsed->host->empty())
            return truncate_title(fmt::format("Capture from {}", *parsed->host));
    }
    return truncate_title(fmt::format("Browser Capture {}", local_time_text("%Y-%m-%d %H:%M")));
}

std::string body_of(const CaptureRequest& request, const std::optional<std::string>& selection, const std::string& content) {
    std::vector<std::string> description;
    if (auto site = trimmed_unless_blank(request.siteName)) description.push_back(fmt::format("- Site: {}", *site));
    if (auto byline = trimmed_unless_blank(request.byline)) description.push_back(fmt::format("- Byline: {}", *byline));
    if (auto excerpt = trimmed_unless_blank(request.excerpt))
        description.push_back(fmt::format("- Excerpt: {}", *excerpt));
    std::vector<std::string> blocks;
    if (!description.empty()) {
        blocks.push_back("## Browser Capture");
        blocks.insert(blocks.end(), description.begin(), description.end());
    }
    // A selection that is the whole content would appear twice in the note, so it gets a section
    // only when it differs.
    if (selection && *selection != trim_white_space(content)) {
        blocks.push_back("## Selected Text");
        blocks.push_back(*selection);
    }
    // Content with nothing to set it apart from is returned unchanged, without the heading added
    // below.
    if (blocks.empty()) return content;
    blocks.push_back("## Captured Text");
    blocks.push_back(content);
    std::string body;
    // The separator goes before each block except the first, so blocks A, B and C become A, blank
    // line, B, blank line, C.
    for (size_t i = 0; i < blocks.size(); ++i) body += (i ? "\n\n" : "") + blocks[i];
    return body;
}

}  // namespace

Result<FetchedPage> run_capture_in_runtime(AppHandle& app, const std::string& url, std::chrono::milliseconds total_timeout) {
    // Shared between this function and the task: the caller can wake and return while set_value is
    // still finishing, and the task's own reference keeps the promise alive until then.
    auto done = std::make_shared<std::promise<Result<FetchedPage>>>();
    auto answer = done->get_future();
    app.tasks().spawn([&app, url, total_timeout, done] {
        PageFetchOptions options;
        options.origin = FetchOrigin::Outside;
        options.total_timeout = total_timeout;
        done->set_value(fetch_page_content(app, url, options));
    });
    // This wait has no limit of its own and relies on total_timeout ending the fetch. It must not
    // run on a thread the task needs, or neither would go on. It also keeps the captured app
    // reference valid during the fetch.
    return answer.get();
}

Result<CaptureSummary> import_capture_request(AppHandle& app, const CaptureRequest& request) {
    auto url = trimmed_unless_blank(request.url);
    auto title = trimmed_unless_blank(request.title);
    auto selection = trimmed_unless_blank(request.selection);
    std::string content = request.content ? std::string(trim_white_space(*request.content)) : std::string();

    // Settled before the fetch fills content; afterwards a capture that came with only a URL would
    // be taken for browser_article.
    const std::string source_kind = source_kind_of(request, selection, content);
    if (content.empty()) {
        // A selection alone does not count as content, so without a URL it is refused here too.
        if (!url) return Error("capture must include either content or a url");
        auto page = TRY(run_capture_in_runtime(app, *url));
        if (page.file_path || page.media_refused) return Error(k_media_refused);
        content = page.text ? std::string(trim_white_space(*page.text)) : std::string();
        // The page's title only fills a gap; one sent with the capture is kept.
        if (!title && page.title) title = trimmed_unless_blank(page.title);
        if (content.empty()) return Error("capture content is empty");
    }

    auto state = app.states().get<AppState>();
    if (!state) return Error("state not managed");
    CreateSourceNoteInput input;
    input.title = title_of(title, url);
    input.sourceKind = source_kind;
    input.content = body_of(request, selection, content);
    input.sourceUrl = url;
    input.tags = request.tags;
    auto page = TRY(write_source_note(*state, std::move(input)));

    (void)app.emitter().emit("notes_changed", "null");
    // An open that was left out counts as true, and a missing window does not fail the import.
    if (auto window = app.states().get<MainWindowHost>(); request.open.value_or(true) && window && window->show)
        (void)window->show();
    CaptureSummary summary{page.pageId, page.title, source_kind};
    (void)emit_app_event(app, "external_capture_imported",
                         nlohmann::ordered_json{{"pageId", summary.pageId}, {"sourceKind", summary.sourceKind}, {"title", summary.title}});
    return summary;
}

}  // namespace halvo
