#include "sync/markdown_files.h"

#include "sync/path_text.h"
#include "sync/vault_walk.h"

namespace halvo {

namespace fs = std::filesystem;

namespace {

// Every file named like a note, regular or not: synchronisation reports the others as errors.
class ListedFiles final : public VaultWalkVisitor {
public:
    void note_file(const fs::path& path, bool) override { files.push_back(path); }
    std::vector<fs::path> files;
};

}  // namespace

std::vector<fs::path> list_markdown_files(const fs::path& notes_dir) {
    ListedFiles listed;
    (void)walk_vault(notes_dir, listed);
    // The walk's order already is fs::path order (element by element, each by its bytes).
    return std::move(listed.files);
}

Result<void> require_notes_folder(const fs::path& notes_dir) {
    std::error_code error;
    if (!fs::is_directory(notes_dir, error)) return Error("notes folder not found: " + path_text_lossy(notes_dir));
    return {};
}

}  // namespace halvo
