/*
 * Adds the commands that import attachments, search them and name the vault folder. Both imports
 * end in import_attachment_file: one passes the page's path, the other first writes the pasted
 * bytes to a temporary file and passes that. A successful import is then reported to the analytics
 * hook and answered as JSON. The temporary folder belongs to a local object, so it is removed on
 * success and on error alike.
 */
#include "commands/attachment_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "attachment_import/attachment_import.h"
#include "attachments/attachment_rows.h"
#include "commands/attachment_bytes_input.h"
#include "commands/command_table.h"
#include "config/resolve_in_dir.h"
#include "core/unique_fd.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "state/app_state.h"

namespace halvo {

namespace fs = std::filesystem;

namespace {

constexpr int64_t k_default_search_limit = 10;

void record_import(CommandInputs& in, const ImportedAttachment& imported, bool from_bytes) {
    auto& record = in.app().hooks().record_analytics_event;
    // A process that did not fill the hook imports without recording. The hook's result is dropped
    // below, so a failed record does not turn a finished import into an error.
    if (!record) return;
    nlohmann::json props = {{"source_kind", imported.sourceKind}, {"duplicate", imported.isDuplicate ? 1 : 0}};
    if (from_bytes) props["from_bytes"] = 1;
    (void)record("attachment_imported", props);
}

// The paste's bytes in a file of its own folder, so the import sees the name the page gave;
// folder and file go away with the object.
class PastedFile {
public:
    PastedFile() = default;
    // A copy would share the folder, and the first of the two to be destroyed would remove it
    // under the other.
    PastedFile(const PastedFile&) = delete;
    PastedFile& operator=(const PastedFile&) = delete;
    ~PastedFile() {
        std::error_code ec;
        // The folder stays empty until write() has created one, so an earlier failure removes
        // nothing. The error_code form keeps a failed removal from throwing out of the destructor.
        if (!m_folder.empty()) fs::remove_all(m_folder, ec);
    }

    Result<fs::path> write(const fs::path& imports, const std::string& name, std::string_view bytes) {
        std::error_code ec;
        fs::create_directories(imports, ec);
        if (ec) return Error(ec.message());
        // A fresh folder for each paste lets two pastes with the same file name exist at once.
        const fs::path folder = imports / uuid_v4();
        // create_directory returns false with no error code when the folder is already there, so
        // that case needs its own text. Taking over an existing folder would also mean deleting it
        // later.
        if (!fs::create_directory(folder, ec) || ec) return Error(ec ? ec.message() : "File exists");
        // Set before the file is opened, so a failed open or a partial write is cleaned up too.
        m_folder = folder;
        const fs::path file = folder / name;
        // O_EXCL refuses an existing name, O_NOFOLLOW refuses a symbolic link as the last
        // component, and mode 0600 gives access to the owner alone.
        UniqueFd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out) return Error(std::error_code(errno, std::generic_category()).message());
        size_t written = 0;
        // One write may take fewer bytes than asked: if 4 of 10 are taken, the next call starts at
        // offset 4 with 6 left. An interrupted call is repeated without moving on.
        while (written < bytes.size()) {
            ssize_t n = ::write(out.get(), bytes.data() + written, bytes.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return Error(std::error_code(errno, std::generic_category()).message());
            written += static_cast<size_t>(n);
        }
        return file;
    }

private:
    fs::path m_folder;
};

// Reads a JSON payload up to three times, the cheapest way first: count, then stream, then a full
// parse. An array of exactly 8388608 elements is accepted and one more is refused. A payload
// without a count goes on to the later steps, whose last one supplies the argument error.
Result<ImportAttachmentBytesInput> read_pasted_input(CommandInputs& in) {
    const Payload& payload = in.payload();
    if (payload.kind == Payload::Kind::Json) {
        if (auto count = pasted_byte_count(payload.data); count && *count > k_max_pasted_bytes)
            return Error(fmt::format("pasted data is too large ({} bytes, limit {} bytes): use Import to add it as a file",
                                     *count, k_max_pasted_bytes));
        if (auto input = read_bytes_input_stream(payload.data)) return std::move(*input);
    }
    return in.record<ImportAttachmentBytesInput>("input", bytes_input_from_json);
}

}  // namespace

void register_attachment_commands(CommandTable& table) {
    table.add("import_attachment", CommandRun::Call, [](CommandInputs& in) -> Result<nlohmann::ordered_json> {
        auto state = TRY(in.state<AppState>("state"));
        std::string file_path = TRY(in.string("filePath"));
        ImportedAttachment imported = TRY(import_attachment_file(*state, file_path));
        record_import(in, imported, false);
        return to_json(imported);
    });

    table.add("import_attachment_bytes", CommandRun::Call, [](CommandInputs& in) -> Result<nlohmann::ordered_json> {
        auto state = TRY(in.state<AppState>("state"));
        ImportAttachmentBytesInput input = TRY(read_pasted_input(in));
        // Checked before anything is written, so an empty paste leaves no folder behind.
        if (input.bytes.empty()) return Error("file is empty");
        const std::string name = pasted_file_name(input.fileName, input.mimeType);
        // Must live until the import has returned, because its destructor deletes the file being
        // imported.
        PastedFile pasted;
        const fs::path file = TRY(pasted.write(state->app_data_dir / "tmp" / "imports", name, input.bytes));
        auto imported = import_attachment_file(*state, file.native());
        if (!imported.ok()) return imported.error();
        record_import(in, imported.value(), true);
        return to_json(imported.value());
    });

    table.add("search_attachments", CommandRun::Call, [](CommandInputs& in) -> Result<nlohmann::ordered_json> {
        auto state = TRY(in.state<AppState>("state"));
        std::string query = TRY(in.string("query"));
        auto limit = TRY(in.optional_integer("limit"));
        // The integer is signed here, so a negative limit such as -1 is refused by hand, while 0
        // is passed on as given.
        if (limit && *limit < 0)
            return Error(fmt::format("invalid args `limit` for command `search_attachments`: invalid value: integer "
                                     "`{}`, expected usize",
                                     *limit));
        auto hits = TRY(state->with_db([&](sqlite3& db) {
            return search_attachments_fts(db, query, limit.value_or(k_default_search_limit));
        }));
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const auto& hit : hits)
            out.push_back({{"id", hit.id},
                           {"filePath", hit.file_path},
                           {"originalName", hit.original_name},
                           {"mimeType", hit.mime_type},
                           {"snippet", hit.snippet}});
        return out;
    });

    // The pages use the answer unchanged inside storage keys, so it must be the same text every
    // time for the same setting: no normalisation, and only a lossy decode for bytes that are not
    // UTF-8 (a JSON string cannot carry them).
    table.add("get_notes_dir", CommandRun::Call, [](CommandInputs& in) -> Result<nlohmann::ordered_json> {
        auto state = TRY(in.state<AppState>("state"));
        HalvoConfig config = TRY(state->copy_config());
        return lossy_utf8(resolve_in_dir(config.notesDir, state->app_data_dir).native());
    });
}

}  // namespace halvo
