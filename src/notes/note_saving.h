// Saving a note as edited in the editor, and archiving a note into the vault's ".trash".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "notes/note_writer.h"

namespace halvo {

struct SaveNoteSourceInput {
    std::string pageId;
    std::string title;
    std::optional<std::string> pageType;
    std::optional<std::vector<std::string>> tags;
    std::string body;
    std::string expectedHash;
    bool overwrite = false;
};

// Writes title, type and tags into the note's own front matter (other keys keep their bytes),
// replaces its body (an edited body is written in the file's own line ending, line_ending_of; the
// body the file holds, sent back unchanged, keeps every byte), moves the file when
// its type or a changed title calls for another path (a title equal to the one the page was loaded
// with keeps the file name, wherever that title came from), stamps done dates in the root task
// note, re-indexes it and answers the reloaded page. The read, the check and the write happen
// under the database lock. A block that cannot be read refuses a change of title, type or tags
// (check_note_update). A note reached through a symbolic link keeps its path (resolve_note_path)
// and its new text goes to the file the link leads to. With `overwrite`, a note whose file is gone
// (deleted, or moved away: the index may have dropped its page) is written anew at the path it had
// when load_note_page last answered it in this process, inside the vault, and indexed under its
// page id; a copy moved elsewhere is left alone. Errors: "title is required",
// "database not initialized", "file not found for page: {id}" (no file known for the page, or
// its file gone without `overwrite`), "note file is not in the current vault: {path}" (nothing
// moved), "{vault-relative path} holds another note now" (the gone note's path was indexed for
// another page: nothing written), the read's text, "conflict:file changed on disk" (nothing written),
// "{path} is read-only" (a changed text for a file we may not write: nothing written or moved),
// the path errors, the file primitives', the re-index's, load_note_page's.
Result<NotePage> save_note_source(AppState& state, SaveNoteSourceInput input);

// Moves the note into ".trash" as "{stem}-{local %Y%m%d-%H%M%S}[-n].{ext}" (the stem cut to fit a
// file name) and drops it from the index. A note that is a symbolic link is moved as the link; a
// note in a folder reached through a link is refused, since nothing outside the vault is moved.
// Errors: "database not initialized", "file not found for page: {id}", "note file is not in
// the current vault: {path}", "{path} lies in a folder reached through a symbolic link and is not
// moved", "unable to allocate archive path", the system's text, the index removal's.
Result<void> archive_note(AppState& state, const std::string& page_id);

}  // namespace halvo
