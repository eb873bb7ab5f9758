// Saving an AI run's answer as a note: a new note or into an existing one, marked as a synthesis
// with a "## Sources" section when the run has source references.
//
// Any thread may call these; save_ai_run_to_note never holds two locks at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "notes/note_writer.h"
#include "runs/source_ref.h"
#include "state/app_state.h"

namespace halvo {

// The command's `input`; a choice left out of an initializer is absent.
struct SaveAiRunToNoteInput {
    std::string runId;
    std::string title;
    std::optional<std::string> pageType{};
    std::optional<std::string> pageId{};        // none: a new note
    std::optional<bool> replaceBody{};          // with pageId: replace instead of append
    std::optional<std::string> expectedHash{};  // the hash the UI last saw of the existing note
    std::optional<std::string> reviewedBody{};  // used instead of the answer when present
};

// True when some line, without its line end and trimmed, is "## sources" (ASCII case ignored).
bool has_sources_section(std::string_view text);

// The whole text as one JSON array of references. Errors: the JSON reader's text, or a reference
// reader's (source_ref.h), e.g. "missing field `label`".
Result<std::vector<SourceRef>> parse_source_refs_json(std::string_view text);

// "## Sources", a blank line and one line per normalised reference ("- [[label]]" for a page,
// else "- label"; " — locator"; " — event date: date"; " (url)" or " ([asset](filePath))"), no
// final line feed. None when nothing is left after normalisation.
std::optional<std::string> format_sources_section(std::vector<SourceRef> refs);

// Saves the completed run's answer (or `reviewedBody`) through write_note_file and answers the
// written page. Errors: "database not initialized"; the run query's text; "run not found: {id}";
// "run is not completed"; "run has no assistant response" (nothing written for these); the
// writer's texts unchanged ("title is required", "conflict:file changed on disk", ...).
// Replacing an existing body without `expectedHash` checks against the hash the index holds for
// the file, so an outside edit not yet synchronised is refused rather than overwritten.
Result<NotePage> save_ai_run_to_note(AppState& state, const SaveAiRunToNoteInput& input);

}  // namespace halvo
