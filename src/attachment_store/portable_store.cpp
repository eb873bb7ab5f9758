/*
 * Keeps an attachment's record, text and segments as files named after its hash and reads them
 * back as one unit. Writing normalises and checks the record, replaces or removes the text and
 * segments files and puts the record in place last; reading goes from the record to the files it
 * names. An update loads, lets the caller's function decide and writes, all under the lock of that
 * hash. The set of held hashes is shared by the threads of this process only, and plain reads and
 * direct writes do not consult it.
 */
#include "attachment_store/portable_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "attachment_store/store_files.h"
#include "attachment_store/store_text.h"
#include "core/time_format.h"
#include "core/write_atomic.h"

namespace halvo {

namespace {

// Hashes held by some PortableAttachmentLock, with one condition for all waiters: changes of an
// attachment are rare and short, so a shared wake-up costs nothing worth a map of mutexes.
struct HashLocks {
    // Held only while the set is looked at or changed, not during the file work on an attachment.
    std::mutex mutex;
    std::condition_variable released;
    std::set<std::string, std::less<>> held;
};

HashLocks& hash_locks() {
    static HashLocks locks;
    return locks;
}

// A read error passes through unchanged, so callers can put one context around both the read and
// this check.
Result<std::string> utf8_text(Result<std::string> bytes) {
    if (!bytes.ok()) return std::move(bytes).release_error();
    if (!is_valid_utf8(*bytes)) return Error("stream did not contain valid UTF-8");
    return bytes;
}

// Runs before check_writable, which would refuse a path with backslashes. A blank createdAt
// becomes the current time, so a caller that wants to keep the first date must pass it in.
void normalize_for_write(PortableAttachmentRecord& r) {
    r.schemaVersion = k_portable_schema_version;
    std::replace(r.relativePath.begin(), r.relativePath.end(), '\\', '/');
    for (auto& d : r.imageDerivatives) {
        if (d.derivativeRelativePath)
            std::replace(d.derivativeRelativePath->begin(), d.derivativeRelativePath->end(), '\\', '/');
    }
    r.linkedNotePaths = normalize_linked_note_paths(r.linkedNotePaths);
    if (trim_unicode_white_space(r.createdAt).empty())
        r.createdAt = format_rfc3339(std::chrono::system_clock::now());
    if (trim_unicode_white_space(r.sourceKind).empty()) r.sourceKind = "document";
}

// Has to pass before a file name is built from the hash, since that name is joined to the store
// folder as it stands.
Result<void> check_writable(const PortableAttachmentRecord& r) {
    if (!is_file_hash(r.fileHash)) return Error("invalid fileHash").context("invalid attachment record");
    if (!is_vault_asset_path(r.relativePath)) return Error("invalid relativePath").context("invalid attachment record");
    return {};
}

Result<UniqueFd> create_store_folder(const std::filesystem::path& vault) {
    auto store = attachments_store_dir(vault);
    std::error_code ec;
    std::filesystem::create_directories(store, ec);
    if (ec) return Error(ec.message()).context("creating " + store.string());
    return open_store_folder(vault).context("creating " + store.string());
}

}  // namespace

std::filesystem::path attachments_store_dir(const std::filesystem::path& vault) {
    return vault / "_halvo" / "attachments";
}

std::filesystem::path portable_record_path(const std::filesystem::path& vault, std::string_view file_hash) {
    return attachments_store_dir(vault) / fmt::format("{}.json", file_hash);
}

Result<void> replace_file_via_tmp(const std::filesystem::path& target, std::string_view bytes) {
    return write_atomic(target, bytes);
}

Result<PortableAttachmentRecord> write_portable_attachment(const std::filesystem::path& vault,
                                                           const PortableAttachmentRecord& record,
                                                           const std::optional<std::string>& text,
                                                           const std::vector<AttachmentSegment>& segments) {
    // Works on a copy and returns it with the paths and source as written. No lock is taken here:
    // a caller that reads, changes and writes needs PortableAttachmentLock around all three steps,
    // as in update_portable_attachment.
    PortableAttachmentRecord r = record;
    normalize_for_write(r);
    TRY(check_writable(r));
    UniqueFd folder = TRY(create_store_folder(vault));
    const auto store = attachments_store_dir(vault);

    const std::string text_name = r.fileHash + ".txt";
    // The text argument decides, not the record's own textPath, which is set or cleared to match.
    // Passing no text removes the stored file, so a caller changing another field must hand the
    // loaded text back in.
    if (auto trimmed = trimmed_nonempty_text(text)) {
        TRY(replace_file_via_tmp(store / text_name, *trimmed));
        r.textPath = portable_text_relative_path(r.fileHash);
        // A source already named is kept; "none" with the type application/pdf becomes "pdf_text".
        if (trim_unicode_white_space(r.textSource).empty() || r.textSource == "none")
            r.textSource = text_source_for_mime(r.mimeType, true);
    } else {
        r.textPath.reset();
        r.textSource = "none";
        remove_file_in_folder(folder.get(), text_name);
    }

    const std::string segments_name = r.fileHash + ".segments.json";
    if (!segments.empty()) {
        TRY(replace_file_via_tmp(store / segments_name, write_portable_segments_json(segments)));
        r.segmentsPath = portable_segments_relative_path(r.fileHash);
    } else {
        r.segmentsPath.reset();
        remove_file_in_folder(folder.get(), segments_name);
    }

    // Comes after the files it names, so the new record does not point at a text or segments file
    // still to be written.
    TRY(replace_file_via_tmp(portable_record_path(vault, r.fileHash), write_portable_record_json(r)));
    return r;
}

Result<LoadedPortableAttachment> read_portable_attachment_record(const std::filesystem::path& vault,
                                                                 const std::filesystem::path& record_path) {
    const std::string shown = record_path.string();
    auto folder = open_store_folder(vault);
    Result<std::string> bytes = Error("");
    // A record directly in the store folder is read through the opened folder, and a failure to
    // open that folder becomes its read error. A record elsewhere is read by its own path; the
    // folder then matters only once a text or segments file is named.
    if (folder.ok() && record_path.parent_path() == attachments_store_dir(vault)) {
        bytes = read_file_in_folder(folder->get(), record_path.filename().string(), k_store_file_limit);
    } else if (!folder.ok() && record_path.parent_path() == attachments_store_dir(vault)) {
        bytes = folder.error();
    } else {
        bytes = read_file_no_follow(record_path, k_store_file_limit);
    }
    std::string json = TRY(utf8_text(std::move(bytes)).context("reading " + shown));

    LoadedPortableAttachment loaded;
    loaded.record = TRY(parse_portable_record_json(json).context("parsing " + shown));
    const PortableAttachmentRecord& r = loaded.record;
    if (!r.textPath && !r.segmentsPath) return loaded;

    // The record's paths are canonical (checked by the parser), so both files are in the store folder.
    if (r.textPath) {
        if (!folder.ok()) return folder.error().context("reading attachment text " + *r.textPath);
        std::string text = TRY(utf8_text(read_file_in_folder(folder->get(), r.fileHash + ".txt", k_store_file_limit))
                                   .context("reading attachment text " + *r.textPath));
        // Most texts are stored trimmed: those are moved, not copied.
        const std::string_view trimmed = trim_unicode_white_space(text);
        // trimmed is a view into text, so the sizes are compared before the move. A blank file
        // leaves loaded.text absent.
        if (trimmed.size() == text.size() && !text.empty()) loaded.text = std::move(text);
        else if (!trimmed.empty()) loaded.text = std::string(trimmed);
    }
    if (r.segmentsPath) {
        if (!folder.ok()) return folder.error().context("reading attachment segments " + *r.segmentsPath);
        std::string segments =
            TRY(utf8_text(read_file_in_folder(folder->get(), r.fileHash + ".segments.json", k_store_file_limit))
                    .context("reading attachment segments " + *r.segmentsPath));
        loaded.segments =
            TRY(parse_portable_segments_json(segments).context("parsing attachment segments " + *r.segmentsPath));
    }
    return loaded;
}

Result<std::optional<LoadedPortableAttachment>> load_portable_attachment_record(const std::filesystem::path& vault,
                                                                                std::string_view file_hash) {
    // A malformed hash gives no record instead of an error and does not reach the path building.
    if (!is_file_hash(file_hash)) return std::optional<LoadedPortableAttachment>{};
    auto path = portable_record_path(vault, file_hash);
    struct stat info {};
    // lstat looks at the entry itself, so a link without a target counts as present and goes on to
    // the reader.
    if (::lstat(path.c_str(), &info) != 0) return std::optional<LoadedPortableAttachment>{};
    return std::optional<LoadedPortableAttachment>(TRY(read_portable_attachment_record(vault, path)));
}

Result<std::optional<PortableAttachmentRecord>> update_portable_attachment(const std::filesystem::path& vault,
                                                                           std::string_view file_hash,
                                                                           const PortableAttachmentChange& change) {
    // Held until the return, so no other update of this hash comes between load and write. change
    // must not take the same hash's lock again, as that wait would never end.
    PortableAttachmentLock lock(file_hash);
    auto current = TRY(load_portable_attachment_record(vault, file_hash));
    auto content = TRY(change(std::move(current)));
    if (!content) return std::optional<PortableAttachmentRecord>{};
    // The lock covers file_hash alone; a record with another hash would be written to files whose
    // lock is not held.
    if (content->record.fileHash != file_hash)
        return Error(fmt::format("changing attachment {}: the record's fileHash differs", file_hash));
    return std::optional<PortableAttachmentRecord>(
        TRY(write_portable_attachment(vault, content->record, content->text, content->segments)));
}

PortableAttachmentLock::PortableAttachmentLock(std::string_view file_hash) : m_hash(file_hash) {
    HashLocks& locks = hash_locks();
    std::unique_lock guard(locks.mutex);
    // A wake-up may be meant for another hash, so the test is repeated until this one is free.
    locks.released.wait(guard, [&] { return !locks.held.contains(m_hash); });
    locks.held.insert(m_hash);
}

PortableAttachmentLock::~PortableAttachmentLock() {
    HashLocks& locks = hash_locks();
    {
        std::lock_guard guard(locks.mutex);
        locks.held.erase(m_hash);
    }
    // Waking a single waiter could pick one that waits for another hash, and the one that could go
    // on would sleep on.
    locks.released.notify_all();
}

}  // namespace halvo
