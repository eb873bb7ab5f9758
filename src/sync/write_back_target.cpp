#include "sync/write_back_target.h"

#include <algorithm>

#include "core/note_files.h"
#include "core/read_note_file.h"
#include "sync/path_text.h"
#include "sync/vault_walk.h"

namespace halvo {

namespace fs = std::filesystem;

namespace {

// `relative` leads down from the vault, with no ".." and no "." left in it.
bool leads_inside(const fs::path& relative) {
    if (relative.empty()) return false;
    return std::none_of(relative.begin(), relative.end(), [](const fs::path& part) {
        return part == ".." || part == ".";
    });
}

// Whether the vault walk lists the file at `relative` (a path inside the vault without links).
bool walk_lists(const fs::path& relative) {
    if (!is_note_path(relative)) return false;
    const fs::path folders = relative.parent_path();
    return std::none_of(folders.begin(), folders.end(),
                        [](const fs::path& part) { return is_skipped_folder_name(part.native()); });
}

// Whether `real` (canonical) is where `note_path` would be with no link below the vault folder.
bool is_direct(const fs::path& notes_dir, const fs::path& vault, const fs::path& note_path, const fs::path& real) {
    fs::path base = notes_dir.lexically_normal();
    if (!base.has_filename()) base = base.parent_path();  // "notes/" names the same folder as "notes"
    const fs::path walked = note_path.lexically_normal().lexically_relative(base);
    return leads_inside(walked) && (vault / walked).lexically_normal() == real;
}

}  // namespace

bool reached_through_link(const fs::path& notes_dir, const fs::path& vault_real, const fs::path& note_path) {
    std::error_code error;
    const fs::path real = fs::canonical(note_path, error);
    return error || !is_direct(notes_dir, vault_real, note_path, real);
}

LinkedNoteCheck::LinkedNoteCheck(const fs::path& notes_dir)
    : m_notes_dir(notes_dir), m_real(fs::canonical(notes_dir, m_error)) {}

bool LinkedNoteCheck::linked(const fs::path& note_path) const {
    return m_error || reached_through_link(m_notes_dir, m_real, note_path);
}

std::optional<fs::path> write_back_target(const fs::path& notes_dir, const fs::path& note_path) {
    std::error_code error;
    const fs::path vault = fs::canonical(notes_dir, error);
    if (error) return std::nullopt;
    const fs::path real = fs::canonical(note_path, error);
    if (error) return std::nullopt;
    if (is_direct(notes_dir, vault, note_path, real)) return note_path;

    const fs::path inside = real.lexically_relative(vault);
    if (!leads_inside(inside)) return std::nullopt;
    if (walk_lists(inside)) return std::nullopt;
    return real;
}

Result<WriteBack> write_back_note(const fs::path& notes_dir, const fs::path& path, const std::string& read,
                                  const std::string& parsed) {
    if (parsed == read) return WriteBack{&read, std::nullopt};
    const auto target = write_back_target(notes_dir, path);
    if (!target) return WriteBack{&read, std::nullopt};
    // Notes are read ahead of their write-back; a file edited on disk since then is left to the
    // next run (its hash no longer matches the row) rather than overwritten with the older text.
    // The guarded read: a note swapped for a FIFO meanwhile must not block with the lock held.
    auto current = read_note_bytes(path);
    if (!current.ok() || current.value() != read) return WriteBack{&read, std::nullopt};
    if (auto writable = require_writable_note(*target); !writable.ok())
        return WriteBack{&read, std::move(writable).release_error()};
    auto written = replace_note_file(*target, parsed);
    if (!written.ok()) return std::move(written).release_error().context("writing back " + path_text_lossy(path));
    return WriteBack{&parsed, std::nullopt};
}

}  // namespace halvo
