// The capture deep link: halvo://capture?mode=url&url={address}, opened by the system, a browser
// or another program. Every "halvo" link brings the main window forward; a capture link tells the
// UI (`external_capture_wake`), and with mode "url" the page at the address is fetched and saved
// as a source note. The fetch follows the rules of a fetch from outside the application (public
// addresses only, no audio or video), since any page can open such a link.
//
// Threads: handle_deep_link and deep_link_listener do no blocking work beyond showing the window
// (which waits for the main thread when called elsewhere); the import runs on the handle's run time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace halvo {

class AppHandle;

// Error: the URL parser's text when `link` is not a URL (callers ignore it).
Result<void> handle_deep_link(const std::shared_ptr<AppHandle>& app, std::string_view link);

// A batch of links as a JSON list of texts (the instance channel's hand-over): each goes to
// handle_deep_link in order. A batch that is no list of URLs is dropped whole, silently.
void deep_link_listener(const std::shared_ptr<AppHandle>& app, std::string_view batch_json);

// Fetches `address` and writes its text as a source note of kind "url"; reports through
// `notes_changed` and `external_capture_imported`, or `external_capture_error` {message, url}
// with a "[deep-link] import failed: {}" line on standard error.
void deep_link_import_task(const std::shared_ptr<AppHandle>& app, const std::string& address);

// The arguments after the program's name whose scheme is "halvo" (any case): the links this
// launch was asked to open (the desktop file's "Exec=halvo %U").
std::vector<std::string> deep_link_arguments(const std::vector<std::string>& arguments);

}  // namespace halvo
