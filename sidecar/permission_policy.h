// How the sidecar answers an ACP agent's permission request ("session/request_permission"): the
// agent's working folder is the run's notes folder, and nothing it is allowed may reach past it.
// The decision fails closed: what it cannot look through is refused.
//
// Allowed once: "think"; "read" and "search" when every place they name lies inside the notes
// folder; "edit" when, besides, the places it changes are named and each may be written the way
// "fs/write_text_file" may (resolve_agent_write_target: inside, nothing hidden). Everything else
// is rejected, and an aborted run's requests are answered "cancelled".
//
// Places named: every text of the tool call (keys and values of every member at any depth,
// `_meta` and `rawOutput` included, and the strings of any text that is itself a JSON object or
// list, as function-call arguments are sent), as a whole and word by word (every ASCII blank and
// control character ends a word), read every way an agent's tools may read a path (see
// AgentPaths::each_reading: absolute, "~", relative, "file:" URIs, percent-encoded) and resolved
// with links followed (AgentPaths::landings). A relative text is read from the notes folder and
// from every folder the call names: the value of a `cwd`, `dir`, `workdir` or `root` member, or any
// value that is a folder. A word holding "$" is a shell variable and could be anything. A text
// longer than a path can be is refused unread. An edit's note text is what it writes, not a place:
// it is not read, whatever its size. That is the string value of a member such as oldText,
// newString, old_string, new_str, content or text (in any case, with or without "_" or "-"), and
// all of a patch but its file lines: the value of a `patch`, `diff` or `unified_diff` member, or
// an argument after "apply_patch" in a command list, which must be wholly a patch as
// each_patch_path reads one (or is refused); its files' names are read as written, "~" too. A
// read's or search's `locations` are absolute.
//
// An edit's places are its `locations` (at least one), the `path` of each diff in its `content`,
// all absolute, every file a patch applier may write from such a value (each_patch_path), and
// every key and value of its `rawInput` (at any depth) that a tool could open as a path:
// absolute, "~", a "file:" URI, or relative and holding a "/", starting with "." or naming an
// entry, read from each folder the call names. A refusal names the text or the path it stopped at.
#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace halvo::sidecar {

// The answer to the request's `params`: {"outcome": {"outcome": "selected", "optionId": ...}}
// with the first "allow_once" option when allowed, else the first "reject_once" or
// "reject_always" (also when allowed but no allow option is offered), or {"outcome": {"outcome":
// "cancelled"}} when `cancelled` or no fitting option is offered.
nlohmann::json permission_outcome(const nlohmann::json& params, bool cancelled, const std::filesystem::path& notes_dir);

// permission_outcome's answer, with why the call was refused: permission_check's error text when it
// failed, else empty (allowed, cancelled, or a request without a tool call).
struct PermissionAnswer {
    nlohmann::json outcome;
    std::string refusal;
};
PermissionAnswer answer_permission(const nlohmann::json& params, bool cancelled, const std::filesystem::path& notes_dir);

// Whether the tool call (the request's `toolCall`) is allowed (see above). Errors say why not:
// "a tool call of kind \"{kind}\" is not allowed", "notes folder not found: {dir}", "names a
// place outside the notes folder: {text}", "names a place through a shell variable: {word}",
// "an edit must name its locations", "an edit place without a path: {place}", "a location that
// is not an absolute path: {location}", the write rule's errors (resolve_agent_write_target), the
// limits' ("... k_max_scan_depth ...", "... k_max_scanned_words ...", "... k_max_place_text_bytes
// ...", "... k_max_base_folders ...", "... k_max_json_text_values ..."), each_patch_path's and
// AgentPaths' errors.
Result<void> permission_check(const nlohmann::json& tool_call, const std::filesystem::path& notes_dir);

}  // namespace halvo::sidecar
