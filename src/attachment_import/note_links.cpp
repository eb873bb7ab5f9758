/*
 * Finds the Markdown notes that are new or changed between two snapshots of a vault, and ties
 * attachments to notes. A walk hashes each note, and comparing two such lists gives paths; linking
 * checks paths against the disk, merges them into each attachment's portable record and then
 * brings the database into line with that record. Paths from the walk and from callers pass
 * through the same normalising function, so they are spelt and filtered by the same rules.
 */
#include "attachment_import/note_links.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "attachment_store/portable_store.h"
#include "attachments/attachment_rows.h"
#include "core/read_note_file.h"
#include "core/regular_file.h"
#include "core/sha256.h"
#include "core/text_trim.h"
#include "core/utf8.h"
#include "sync/vault_walk.h"

namespace halvo {

namespace fs = std::filesystem;

namespace {

// Collects the notes while walk_vault drives it. note_file has no way to return an error, so the
// first failed read is kept: later files are then skipped and the next folder entered reports it.
// finish() must be called after the walk, because a failure in the last folder has no later folder
// to report it.
class SnapshotWalk final : public VaultWalkVisitor {
public:
    explicit SnapshotWalk(const fs::path& vault) : m_vault(vault) {}

    Result<bool> entering_folder(const fs::path&) override {
        if (m_error) return *m_error;
        return true;
    }
    bool skips_folder(std::string_view name) override { return name == "_halvo"; }
    Result<void> unlisted_folder(const fs::path& folder) override {
        return Error(fmt::format("reading {}", folder.string()));
    }
    void note_file(const fs::path& path, bool regular) override {
        if (m_error || !regular) return;
        auto relative = vault_relative_note_path(m_vault, path);
        // A path that is no note path, for instance because it does not end in ".md", is left out
        // without an error.
        if (!relative) return;
        // Opened without waiting, so a FIFO named like a note cannot stall the walk.
        auto bytes = read_note_bytes_or_skip(path);
        if (!bytes.ok()) {
            m_error = bytes.error();
            return;
        }
        // Success without bytes means the reader left the file out, as it does with one above the
        // size cap; such a note has no entry in the snapshot.
        if (bytes.value()) list.push_back({*relative, sha256_hex(*bytes.value())});
    }
    Result<void> finish() {
        if (m_error) return *m_error;
        return {};
    }

    // In the order of the walk; snapshot_markdown_tree sorts it afterwards.
    std::vector<MarkdownFileSnapshot> list;

private:
    // A reference, so the vault path given to the constructor must outlive the walk.
    const fs::path& m_vault;
    std::optional<Error> m_error;
};

// One attachment: its record (built from the row when the store has none) gains the paths under
// the hash's lock; then its row and links follow the record as written.
Result<void> link_one(AppState& state, const fs::path& vault, const std::string& id,
                      const std::vector<std::string>& paths) {
    // The database step ends before the record's lock is taken, so the two locks are not held
    // together here.
    auto row = TRY(state.with_db([&](sqlite3& db) { return get_attachment_row(db, id); }));
    if (!row) return Error(fmt::format("attachment not found: {}", id));
    // Filled inside the callback, because the update hands back only the record while the row
    // written below needs the text too.
    std::optional<std::string> text;
    auto written = TRY(update_portable_attachment(
        vault, row->file_hash,
        [&](std::optional<LoadedPortableAttachment> current) -> Result<std::optional<PortableAttachmentContent>> {
            PortableAttachmentContent content;
            if (current) {
                content = {std::move(current->record), std::move(current->text), std::move(current->segments)};
            } else {
                // Only the record and the text come from the row; a record made this way starts
                // with no segments.
                content.record = portable_record_from_row(*row);
                content.text = row->extracted_text;
            }
            std::vector<std::string> links = content.record.linkedNotePaths;
            links.insert(links.end(), paths.begin(), paths.end());
            content.record.linkedNotePaths = normalize_linked_note_paths(links);
            text = content.text;
            return std::optional<PortableAttachmentContent>(std::move(content));
        }));
    // With no record written there is nothing for the row to follow, so the database stays as it
    // was.
    if (!written) return {};
    const PortableAttachmentRecord& record = *written;
    return state.with_db([&](sqlite3& db) -> Result<void> {
        return in_attachment_transaction(db, [&]() -> Result<void> {
            TRY(upsert_attachment_row(db, attachment_row_from_record(record, text)));
            // Takes the record's merged list and not just `paths`, since replacing with the new
            // paths alone would drop the earlier links.
            return replace_attachment_note_links(db, record.id, record.linkedNotePaths);
        });
    });
}

}  // namespace

std::optional<std::string> normalize_note_path(std::string_view text) {
    std::string slashed(text);
    // Done before the checks, so that "..\x.md" is caught as a parent component and ".\notes\a.md"
    // becomes "notes/a.md".
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    std::string_view path = trim_white_space(slashed);
    while (path.starts_with("./")) path.remove_prefix(2);
    if (path.size() < 3 || !path.ends_with(".md")) return std::nullopt;
    if (path.size() >= 7 && path.starts_with("_halvo/")) return std::nullopt;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        // Whole components are compared: "a/../b.md" is refused even though it would stay inside
        // the vault, while "a..b.md" passes.
        if (path.substr(start, end - start) == "..") return std::nullopt;
        start = end + 1;
    }
    return std::string(path);
}

std::optional<std::string> vault_relative_note_path(const fs::path& vault, const fs::path& path) {
    auto v = vault.begin();
    auto p = path.begin();
    // A comparison of text only, with no links resolved. With the vault "/v", "/v/a.md" goes on
    // with "a.md" left over, and "/v2/a.md" is outside.
    for (; v != vault.end(); ++v, ++p) {
        // A trailing separator of the vault ends in an empty component.
        if (v->empty() && std::next(v) == vault.end()) break;
        if (p == path.end() || *p != *v) return std::nullopt;
    }
    // For the vault itself nothing is left over, and normalize_note_path refuses the empty text.
    fs::path relative;
    for (; p != path.end(); ++p) relative /= *p;
    return normalize_note_path(lossy_utf8(relative.native()));
}

Result<std::vector<MarkdownFileSnapshot>> snapshot_markdown_tree(const fs::path& vault) {
    if (!folder_identity(vault)) return std::vector<MarkdownFileSnapshot>{};
    SnapshotWalk walk(vault);
    TRY(walk_vault(vault, walk));
    TRY(walk.finish());
    std::sort(walk.list.begin(), walk.list.end(),
              [](const auto& a, const auto& b) { return a.relativePath < b.relativePath; });
    return std::move(walk.list);
}

std::vector<std::string> valid_note_paths(const fs::path& vault, const std::vector<std::string>& paths) {
    std::set<std::string> kept;
    for (const auto& given : paths) {
        // Both branches end in a normalised path, so "/v/a.md" and "./a.md" fall together in the
        // set when the vault is "/v".
        auto path = given.starts_with('/') ? vault_relative_note_path(vault, fs::path(given)) : normalize_note_path(given);
        // A path whose note has been deleted, or that names a folder, is dropped silently.
        if (path && is_regular_file_at(vault / fs::path(*path))) kept.insert(*path);
    }
    return {kept.begin(), kept.end()};
}

std::vector<std::string> changed_note_paths(const std::vector<MarkdownFileSnapshot>& before,
                                            const std::vector<MarkdownFileSnapshot>& now) {
    std::map<std::string, std::string> hashes;
    for (const auto& entry : before) hashes[entry.relativePath] = entry.contentHash;
    std::set<std::string> changed;
    for (const auto& entry : now) {
        auto found = hashes.find(entry.relativePath);
        // A note found only in `before` is not reported. With hashes a=1, b=2 before and b=3, c=4
        // now, the answer is b and c.
        if (found == hashes.end() || found->second != entry.contentHash) changed.insert(entry.relativePath);
    }
    return {changed.begin(), changed.end()};
}

Result<std::vector<std::string>> link_attachments_to_note_paths(AppState& state, const fs::path& vault,
                                                                const std::vector<std::string>& attachment_ids,
                                                                const std::vector<std::string>& note_paths) {
    std::vector<std::string> paths = valid_note_paths(vault, note_paths);
    // Comes before the database check, so a call with nothing to link succeeds even without a
    // database.
    if (attachment_ids.empty() || paths.empty()) return paths;
    if (!state.has_db()) return Error(k_database_not_initialized);
    for (const auto& id : attachment_ids) TRY(link_one(state, vault, id, paths));
    return paths;
}

}  // namespace halvo
