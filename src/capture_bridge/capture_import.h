// One browser capture turned into a source note: the source kind, the content (fetched when only
// a URL came), the title, the body with the capture's description, then the note and the events
// `notes_changed` and `external_capture_imported`; the main window is brought forward unless the
// capture asked not to be.
//
// Threads: any; the import blocks its caller (the bridge's connection thread) while a page is
// fetched on the asynchronous run time.
#pragma once

#include <chrono>
#include <string>

#include "capture_bridge/capture_request.h"
#include "core/result.h"
#include "media/page_fetch.h"

namespace halvo {

class AppHandle;

struct CaptureSummary {
    std::string pageId;
    std::string title;
    std::string sourceKind;
};

// Errors: "capture must include either content or a url", the fetch's text, "loopback capture
// only supports readable web pages right now; file imports still need the desktop UI", "capture
// content is empty", the note writer's text, "state not managed" when no AppState is registered.
// On any error nothing is written and no event is sent.
Result<CaptureSummary> import_capture_request(AppHandle& app, const CaptureRequest& request);

// Runs fetch_page_content for `url`, as a fetch from outside the application limited to
// `total_timeout`, on the handle's run time and waits for it.
Result<FetchedPage> run_capture_in_runtime(AppHandle& app, const std::string& url,
                                           std::chrono::milliseconds total_timeout = k_outside_capture_fetch_timeout);

}  // namespace halvo
