// The script the shell runs in every page before the page's own scripts. It publishes
// window.HalvoBridge:
//   invoke(name, args) -> Promise   resolves with the command's JSON result, rejects with its text
//   listen(name, handler) -> Promise handler({event, payload}) for every event of that name
//   dialog.open/save/message/ask/confirm(options), opener.openUrl(url),
//   autostart.enable/disable/isEnabled(), window.startDragging/toggleMaximize()
// and watches elements carrying data-halvo-drag-region (press: drag the window, double click:
// toggle maximise) and links aimed at a new window (http, https, mailto, tel: handed to the
// opener). Messages travel on the script message handler k_bridge_handler_name.
#pragma once

#include <string>
#include <string_view>

namespace halvo {

inline constexpr const char* k_bridge_handler_name = "halvo";

// The script text. With `report_first_paint`, the page also sends "plugin:window|painted" after
// its first frame (test automation and the launch benchmark use it).
std::string bridge_script(bool report_first_paint);

// JavaScript that delivers one event: `payload_json` must be valid JSON text.
std::string event_dispatch_script(std::string_view event, std::string_view payload_json);

}  // namespace halvo
