/*
 * Walks the vault's Markdown files, reduces each to a few front matter facts and keeps those that
 * can be given a date. Facts come from a process-wide cache checked against a fresh stat, or from
 * reading the file when the stat differs. The walk then applies the caller's choice for unreadable
 * files before dating the rest. The type lookup for a single note shares the same cache, so a walk
 * also speeds up later lookups.
 */
#include "notes/daily_note_candidates.h"

#include <atomic>
#include <mutex>
#include <sys/stat.h>
#include <unordered_map>

#include "core/read_note_file.h"
#include "core/text_trim.h"
#include "dev_log/dev_log.h"
#include "notes/note_writer.h"
#include "notes/unicode_text.h"
#include "parser/frontmatter.h"
#include "sync/path_text.h"
#include "sync/vault_layout.h"

namespace halvo {

namespace fs = std::filesystem;

namespace {

// What the walk needs of one file's text.
struct FileFacts {
    // The defaults describe a readable note without front matter; the walk relies on this when it
    // resets the facts of an unreadable file.
    bool utf8 = true;
    std::optional<Error> read_error;
    std::optional<std::string> title;
    std::optional<std::string> type;        // the "type" entry when a string, untrimmed
    std::optional<std::string> date_entry;  // the "date" entry when a string
};

// The inode reveals a file replaced by a rename, and ctime an edit that kept the size and had its
// mtime set back. A mere permission change also alters ctime and causes a new read.
struct CacheEntry {
    ino_t inode = 0;
    off_t size = 0;
    struct timespec ctime {};
    struct timespec mtime {};
    FileFacts facts;
};

// Guards g_cache for the lookup and the store only, never during a read. Two threads may therefore
// read the same file at once, and the later store wins.
std::mutex g_cache_mutex;
std::unordered_map<std::string, CacheEntry> g_cache;
std::atomic<size_t> g_files_read{0};

FileFacts read_facts(const fs::path& path) {
    // Counted before the attempt, so a failed read counts too.
    ++g_files_read;
    FileFacts facts;
    auto bytes = read_note_bytes(path);
    if (!bytes.ok()) {
        facts.read_error = bytes.error();
        return facts;
    }
    if (!is_valid_utf8(bytes.value())) {
        facts.utf8 = false;
        return facts;
    }
    FrontMatter fm = parse_frontmatter(bytes.value());
    facts.title = fm.title;
    // An entry that is not a string, such as a number, is treated as absent.
    if (auto t = fm.map.find("type"); t != fm.map.end() && t->is_string()) facts.type = t->get<std::string>();
    if (auto d = fm.map.find("date"); d != fm.map.end() && d->is_string()) facts.date_entry = d->get<std::string>();
    return facts;
}

bool same(const struct timespec& a, const struct timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

FileFacts facts_of(const fs::path& path) {
    struct stat st {};
    // Without a stat there is nothing to check an entry against, so the file is read directly and
    // the result is not cached.
    if (::stat(path.c_str(), &st) != 0) return read_facts(path);
    const std::string key = path.native();
    {
        std::lock_guard lock(g_cache_mutex);
        auto found = g_cache.find(key);
        if (found != g_cache.end() && found->second.inode == st.st_ino && found->second.size == st.st_size &&
            same(found->second.ctime, st.st_ctim) && same(found->second.mtime, st.st_mtim))
            return found->second.facts;
    }
    // The stat must come before the read: taken afterwards, it could pair old text with the stamps
    // of a newer edit, and the stale facts would keep matching.
    FileFacts facts = read_facts(path);
    // A failed read may succeed later on an unchanged file, so it is tried again each time. The
    // finding that a file is not UTF-8 depends on its bytes and is cached.
    if (!facts.read_error) {
        std::lock_guard lock(g_cache_mutex);
        g_cache[key] = CacheEntry{st.st_ino, st.st_size, st.st_ctim, st.st_mtim, facts};
    }
    return facts;
}

Error not_utf8(const fs::path& path) {
    return Error("stream did not contain valid UTF-8").context("reading " + path_text_lossy(path));
}

// A file the journal walk cannot read (no permission, a FIFO, too large) must not fail the command
// for every date: its text is left out and the note is dated by its path alone, like a note that
// is not UTF-8, so the date it stands for still answers its error and never gets a second note.
void log_unread_note(const fs::path& path, const Error& error) {
    dev_log_write(LogLevel::Warn, "daily_notes", "unreadable_note_skipped",
                  {log_field_owned("path", path_text_lossy(path)), log_field_owned("error", error.to_string())});
}

// The result points into `text`, so the optional passed in must outlive it; a temporary would
// leave it dangling.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

}  // namespace

Result<std::vector<DailyNoteCandidate>> collect_daily_note_candidates(const fs::path& vault, UnreadableNotes unreadable,
                                                                      std::vector<SkippedNote>* skipped) {
    std::vector<fs::path> files;
    collect_markdown_files(vault, files);
    std::vector<DailyNoteCandidate> out;
    for (const auto& path : files) {
        FileFacts facts = facts_of(path);
        if (facts.read_error || !facts.utf8) {
            Error error = facts.read_error ? *facts.read_error : not_utf8(path);
            // Candidates gathered so far are dropped with the error.
            if (unreadable == UnreadableNotes::Fail) return error;
            if (unreadable == UnreadableNotes::Skip) {
                record_skipped_note(vault, path, std::move(error), skipped);
                continue;
            }
            if (facts.read_error) log_unread_note(path, error);
            // Clears the error state as well, so the note goes on with no type, title or date
            // entry and only its path can date it.
            facts = FileFacts{};  // an untyped note without front matter
        }
        DailyNoteCandidate candidate;
        candidate.path = path;
        candidate.relative = vault_relative_text(vault, path);
        std::optional<std::string> trimmed_type;
        // Trimmed into a string of its own, which the view below points to; " daily-note " thus
        // counts as "daily-note".
        if (facts.type) trimmed_type = std::string(trim_white_space(*facts.type));
        auto date = daily_date_of_note(view(trimmed_type), facts.title.value_or(""), fs::path(candidate.relative),
                                       view(facts.date_entry));
        if (!date) continue;
        candidate.date = *date;
        candidate.title = facts.title;
        candidate.hasTitle = facts.title.has_value();
        candidate.typeIsDailyNote = trimmed_type && *trimmed_type == "daily-note";
        if (facts.date_entry) {
            auto parsed = parse_daily_note_date(*facts.date_entry);
            // Compares the entry with the date chosen above. The flag stays false when the entry
            // is absent, does not parse or names another day.
            candidate.frontMatterDateMatches = parsed.ok() && parsed.value() == *date;
        }
        out.push_back(std::move(candidate));
    }
    return out;
}

void record_skipped_note(const fs::path& vault, const fs::path& path, Error error, std::vector<SkippedNote>* skipped) {
    // Logging comes first because the next line moves the error away.
    log_unread_note(path, error);
    if (skipped) skipped->push_back({path, vault_relative_text(vault, path), std::move(error)});
}

// An empty optional means the note was read but has no string type; a file that could not be read
// or decoded answers an error instead.
Result<std::optional<std::string>> cached_note_type(const fs::path& path) {
    FileFacts facts = facts_of(path);
    if (facts.read_error) return *facts.read_error;
    if (!facts.utf8) return not_utf8(path);
    return facts.type;
}

size_t daily_note_files_read() { return g_files_read.load(); }

}  // namespace halvo
