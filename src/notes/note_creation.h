// Creating notes: a page from the caller's text, a note from its type's template, and the
// vault's root task note. New files never replace anything.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "index/index_records.h"
#include "notes/note_writer.h"
#include "state/app_state.h"

namespace halvo {

struct CreatePageInput {
    std::string title;
    std::optional<std::string> pageType;
    std::optional<std::vector<std::string>> tags;
    std::optional<std::string> content;
};

// The text create_page writes: front matter with the title and tags as YAML double-quoted
// scalars (escaped), the type plain when it reads back as itself, then the content.
std::string create_page_text(const CreatePageInput& input);

// Writes a new note with create_page_text and answers the page block of the file it wrote.
// Errors: the path errors, the system's text, "database not initialized", the re-index's text,
// "page not found after creation".
Result<BlockRecord> create_page(AppState& state, const CreatePageInput& input);

// Writes a new note from the template of its type and answers its page. Errors: "title is
// required", the template's, the path errors, the file primitives', "database not initialized",
// the re-index's, "note not found after creation", load_note_page's.
Result<NotePage> create_note(AppState& state, const std::string& title, const std::optional<std::string>& page_type,
                             const std::optional<std::vector<std::string>>& tags);

// Writes the root task note when the vault has none ("tasks.md" in any ASCII case), then seeds
// the templates.
Result<void> init_templates(AppState& state);

}  // namespace halvo
