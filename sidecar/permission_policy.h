// How the sidecar answers an ACP agent's permission request ("session/request_permission"): the
// agent's working folder is the run's notes folder, and nothing it is allowed may reach past it.
//
// Allowed once: "think"; "read" and "search" when every place they name lies inside the notes
// folder; "edit" when it names locations and each is inside. Everything else is rejected, and an
// aborted run's requests are answered "cancelled".
//
// A read or search names places by its `locations[].path` and by the paths written in its
// `title`, `rawInput` and `content` texts. Paths are resolved as the agent's tools would resolve
// them (relative to the notes folder, "~" as the home folder, ".." and links followed) before the
// inside check, so "/vault/../etc" and a link in the vault pointing out are outside.
#pragma once

#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

namespace halvo::sidecar {

// The answer to the request's `params`: {"outcome": {"outcome": "selected", "optionId": ...}}
// with the first "allow_once" option when allowed, else the first "reject_once" or
// "reject_always" (also when allowed but no allow option is offered), or {"outcome": {"outcome":
// "cancelled"}} when `cancelled` or no fitting option is offered.
nlohmann::json permission_outcome(const nlohmann::json& params, bool cancelled, const std::filesystem::path& notes_dir);

// True when every place a "read" or "search" tool call names lies inside the notes folder (see
// above). False when the notes folder cannot be resolved.
bool read_stays_inside(const nlohmann::json& tool_call, const std::filesystem::path& notes_dir);

}  // namespace halvo::sidecar
