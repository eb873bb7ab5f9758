#include "attachment_sync/portable_sync.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <thread>

#include <sqlite3.h>

#include <fmt/format.h>

#include "attachment_extraction/extraction_records.h"
#include "attachment_extraction/extraction_segments.h"
#include "attachment_import/import_paths.h"
#include "attachment_store/portable_store.h"
#include "attachment_store/store_text.h"
#include "attachment_sync/index_digest.h"
#include "attachment_sync/tables_vault.h"
#include "attachments/text_extraction.h"
#include "config/resolve_in_dir.h"
#include "core/freed_memory.h"
#include "core/time_format.h"
#include "core/utf8.h"
#include "image_optimization/derivative_generation.h"
#include "index/sqlite_connection.h"
#include "state/app_state.h"

namespace halvo {

namespace fs = std::filesystem;

namespace {

void report(const std::string& line) { std::fprintf(stderr, "[attachment_sync] %s\n", line.c_str()); }

// Whether `vault` is still the configured notes folder. A run for a folder the configuration has
// moved away from writes no table: the move's own run follows, and one committing after it would
// leave the tables showing the previous folder.
bool vault_in_force(const AppState& state, const fs::path& vault) {
    auto config = state.copy_config();
    return config.ok() && resolve_in_dir(config->notesDir, state.app_data_dir) == vault;
}

// --- phase work -------------------------------------------------------------------------------

// Runs work(i) for every i below `count`, on this thread and a few helpers when there is enough
// to share: the store's file reads, parsing and hashing dominate a large run.
void for_each_index(size_t count, const std::function<void(size_t)>& work) {
    std::atomic<size_t> next{0};
    auto run = [&] {
        for (size_t i = next++; i < count; i = next++) work(i);
    };
    const size_t helpers = std::min<size_t>(count / 64, 3);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < helpers; ++i) threads.emplace_back(run);
    run();
    for (auto& thread : threads) thread.join();
}

// Whether a legacy row has what its record lacks: text where the record has none, or links that
// differ from the record's.
bool row_changes_record(bool row_has_text, const std::vector<std::string>& row_links,
                        const std::vector<std::string>& record_links, bool record_has_text) {
    const bool text_missing = row_has_text && !record_has_text;
    const bool links_differ = !row_links.empty() && row_links != record_links;
    return text_missing || links_differ;
}

PortableAttachmentRecord apply_image_step(const fs::path& vault, const PortableAttachmentRecord& record,
                                          const std::optional<std::string>& text, const std::vector<AttachmentSegment>& segments,
                                          bool optimize_images, const AttachmentSyncHooks& hooks) {
    return optimize_synced_image(vault, LoadedPortableAttachment{record, text, segments}, optimize_images, hooks);
}

// A row's key: each value with its length and a NULL apart from an empty text or a zero, so that
// equal keys mean equal rows.
class RowKey {
public:
    // Builds in `buffer`, which is reused from key to key.
    explicit RowKey(std::string& buffer) : m_text(buffer) { m_text.clear(); }
    void text(std::optional<std::string_view> value) {
        if (!value) {
            m_text += '\0';
            return;
        }
        const uint64_t size = value->size();
        m_text += '\1';
        m_text.append(reinterpret_cast<const char*>(&size), sizeof size);
        m_text += *value;
    }
    void number(int64_t value) { m_text.append(reinterpret_cast<const char*>(&value), sizeof value); }
    void number(std::optional<int64_t> value) {
        m_text += value ? '\1' : '\0';
        if (value) number(*value);
    }
    IndexDigest digest() const { return index_digest(m_text); }

private:
    std::string& m_text;
};

constexpr int k_required_segment_columns = 6;
constexpr int k_optional_segment_columns = 8;

std::optional<std::string_view> view_of(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    return std::string_view(*value);
}

// A segment row's key: its id and every column but its content (compared through
// `content_hash`). Columns in this order: id, attachment_id, label, locator, segment_type,
// origin_type, ordinal, then the eight optional ones.
IndexDigest segment_key(const AttachmentSegmentRow& s) {
    thread_local std::string buffer;
    RowKey key(buffer);
    for (const std::string* text : {&s.id, &s.attachment_id, &s.label, &s.locator, &s.segment_type, &s.origin_type})
        key.text(std::string_view(*text));
    key.number(s.ordinal);
    for (const auto* value : {&s.extraction_id, &s.extraction_source, &s.source_kind, &s.content_hash, &s.provenance_json,
                              &s.source_note_page_id, &s.related_page_id, &s.related_note_path})
        key.text(view_of(*value));
    return key.digest();
}

// An extraction row's key: all of its columns.
IndexDigest extraction_key(const AttachmentExtractionRow& x) {
    thread_local std::string buffer;
    RowKey key(buffer);
    each_extraction_field(x, [&](const char*, const auto& field) {
        using T = std::decay_t<decltype(field)>;
        if constexpr (std::is_same_v<T, std::string>) key.text(std::string_view(field));
        else if constexpr (std::is_same_v<T, std::optional<std::string>>) key.text(view_of(field));
        else key.number(field);
    });
    return key.digest();
}

// The extraction a record wants in the tables. Its row is dropped when the tables already hold it
// (a completed one holds the attachment's whole visible text); its key stays.
struct WantedExtraction {
    std::string id;
    IndexDigest key;
    std::unique_ptr<AttachmentExtractionRow> row;  // unset when dropped
};

// What phase 4 writes for one record, with the digests the tables are compared by.
struct DesiredAttachment {
    AttachmentRow row;
    std::optional<IndexDigest> text;             // of row.extracted_text
    std::vector<AttachmentSegmentRow> segments;  // by id, each id once
    std::vector<IndexDigest> segment_keys;       // segment_key of each of `segments`
    IndexSetDigest segment_set;                  // of segment_keys
    std::vector<std::string> links;
    std::optional<WantedExtraction> extraction;
    std::string problem;  // reported by the caller, in record order
    // Set when the text (row.extracted_text) or the segments were dropped because the tables
    // already held them when the store was read; their digests stay.
    bool light_text = false;
    bool light_segments = false;
};

// --- the tables as they are ----------------------------------------------------------------------

// An extraction row of the tables, as a plan compares it.
struct StoredExtraction {
    std::string id;
    IndexDigest key;  // extraction_key of the row
};

// What the tables hold for one attachment id: its row, or only leftovers of a row deleted without
// its dependants. Texts and segments are held as digests: a large index has hundreds of megabytes
// of them.
struct StoredAttachment {
    std::optional<AttachmentRow> row;  // its extracted_text unset: `text` stands for it
    std::optional<IndexDigest> text;   // of extracted_text; unset when NULL
    bool has_text = false;             // extracted_text holds more than white space
    IndexSetDigest segments;           // of the segment rows' keys
    std::vector<std::string> links;    // in order
    std::vector<StoredExtraction> extractions;
};

// By attachment id.
using Existing = std::map<std::string, StoredAttachment>;

// One segment row, as a plan compares it.
struct StoredSegment {
    std::string id;
    IndexDigest key;
};

// The row holds what the record wants, but for `created_at`, which a rebuild does not compare.
bool row_in_place(const StoredAttachment& stored, const DesiredAttachment& d) {
    if (!stored.row) return false;
    const AttachmentRow& a = *stored.row;
    const AttachmentRow& b = d.row;
    return a.id == b.id && a.file_path == b.file_path && a.original_name == b.original_name &&
           a.mime_type == b.mime_type && a.file_hash == b.file_hash && a.file_size == b.file_size &&
           a.source_kind == b.source_kind && a.source_title == b.source_title && a.source_author == b.source_author &&
           a.page_id == b.page_id && stored.text == d.text;
}

// The tables hold the wanted extraction as it is.
bool extraction_in_place(const StoredAttachment& stored, const WantedExtraction& wanted) {
    return std::any_of(stored.extractions.begin(), stored.extractions.end(),
                       [&](const StoredExtraction& x) { return x.key == wanted.key; });
}

// Whether the segments file's passages, as rows of this record, make the set of `stored` (its
// digest in `set` either way). Each row is made and dropped at once: an unchanged store holds
// hundreds of thousands of them. A file that repeats an ordinal is left to the whole comparison.
bool plain_segments_in_place(const PortableAttachmentRecord& r, std::vector<AttachmentSegment>& segments,
                             const IndexSetDigest& stored, IndexSetDigest& set) {
    std::vector<uint64_t> ordinals;
    ordinals.reserve(segments.size());
    for (const auto& segment : segments) ordinals.push_back(segment.ordinal);
    std::sort(ordinals.begin(), ordinals.end());
    if (std::adjacent_find(ordinals.begin(), ordinals.end()) != ordinals.end()) return false;
    for (auto& segment : segments) {
        AttachmentSegment lent{segment.ordinal, segment.label, segment.locator, std::move(segment.content)};
        AttachmentSegmentRow row = segment_row_from_segment(r.id, r.sourceKind, std::move(lent));
        row.source_note_page_id = r.pageId;
        set.add(segment_key(row));
        segment.content = std::move(row.content);
    }
    return set == stored;
}

// Takes the record's text and segments (they are not copied: a large store holds hundreds of
// megabytes of them). With `existing`, what the tables already hold is dropped, its digests kept.
DesiredAttachment desired_of(const fs::path& vault, LoadedPortableAttachment&& loaded, const Existing* existing = nullptr) {
    const PortableAttachmentRecord& r = loaded.record;
    DesiredAttachment d;
    d.row = attachment_row_from_record(r, std::nullopt);
    if (loaded.text && !loaded.text->empty() && trim_unicode_white_space(*loaded.text).size() == loaded.text->size())
        d.row.extracted_text = std::move(loaded.text);
    else
        d.row.extracted_text = trimmed_nonempty_text(loaded.text);
    if (d.row.extracted_text) d.text = index_digest(*d.row.extracted_text);
    d.links = normalize_linked_note_paths(r.linkedNotePaths);
    const StoredAttachment* stored = nullptr;
    if (existing) {
        if (auto found = existing->find(d.row.id); found != existing->end()) stored = &found->second;
    }
    if (auto extraction = read_extractions_file(vault, r); !extraction.ok()) {
        d.problem = fmt::format("skipping unreadable extractions of {}: {}", r.fileHash, extraction.error().message());
    } else if (*extraction && (*extraction)->attachment_id == r.id) {
        AttachmentExtractionRow& x = **extraction;
        d.extraction = WantedExtraction{x.id, extraction_key(x), std::make_unique<AttachmentExtractionRow>(std::move(x))};
    }
    if (d.extraction && d.extraction->row->extraction_status == "completed") {
        const AttachmentExtractionRow& x = *d.extraction->row;
        auto facts = facts_from_json(x.facts_json).value_or(std::vector<std::string>{});
        // The segments file holds this extraction's passages; they come back typed, not as copies.
        d.segments = build_extraction_segments(x, d.row, facts);
    }
    auto drop_what_is_in_place = [&] {
        if (!stored) return;
        if (row_in_place(*stored, d)) {
            d.row.extracted_text.reset();
            d.light_text = true;
        }
        if (d.extraction && extraction_in_place(*stored, *d.extraction)) d.extraction->row.reset();
    };
    if (d.segments.empty()) {
        if (stored && plain_segments_in_place(r, loaded.segments, stored->segments, d.segment_set)) {
            d.light_segments = true;
            drop_what_is_in_place();
            return d;
        }
        d.segment_set = {};
        d.segments.reserve(loaded.segments.size());
        for (auto& segment : loaded.segments) {
            d.segments.push_back(segment_row_from_segment(r.id, r.sourceKind, std::move(segment)));
            d.segments.back().source_note_page_id = r.pageId;
        }
    }
    // By id; of segments sharing an id the last one stands, as writing them in order would leave it.
    std::stable_sort(d.segments.begin(), d.segments.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    std::vector<AttachmentSegmentRow> unique;
    unique.reserve(d.segments.size());
    for (auto& segment : d.segments) {
        if (!unique.empty() && unique.back().id == segment.id) unique.back() = std::move(segment);
        else unique.push_back(std::move(segment));
    }
    d.segments = std::move(unique);

    d.segment_keys.reserve(d.segments.size());
    for (const auto& segment : d.segments) {
        d.segment_keys.push_back(segment_key(segment));
        d.segment_set.add(d.segment_keys.back());
    }
    if (stored && stored->segments == d.segment_set) {
        d.segments = {};
        d.segment_keys = {};
        d.light_segments = true;
    }
    drop_what_is_in_place();
    return d;
}

struct RowsRead {
    size_t count = 0;
    std::string last_id;
};

// Rows above `after` in id order, at most `limit` (all when unset). The text of each is read
// straight from the statement into its digest; the other columns as list_attachment_rows reads them.
Result<RowsRead> read_rows(sqlite3& db, const std::optional<std::string>& after, std::optional<size_t> limit,
                           Existing& e) {
    Statement s = TRY(prepare_statement(
        db, fmt::format("SELECT id, file_path, original_name, mime_type, file_hash, file_size, extracted_text, "
                        "source_kind, source_title, source_author, page_id, created_at FROM attachments WHERE {} "
                        "ORDER BY id LIMIT ?2",
                        after ? "id > ?1" : "?1 IS NULL")));
    if (after) TRY(s.bind(1, *after));
    TRY(s.bind(2, limit ? static_cast<int64_t>(*limit) : int64_t{-1}));  // a negative limit is none
    sqlite3_stmt* handle = s.handle();
    RowsRead read;
    while (TRY(s.step())) {
        AttachmentRow row;
        row.id = TRY(s.text(0));
        StoredAttachment& stored = e[row.id];
        row.file_path = TRY(s.text(1));
        row.original_name = TRY(s.text(2));
        row.mime_type = TRY(s.text(3));
        row.file_hash = TRY(s.text(4));
        row.file_size = TRY(s.integer(5));
        const int text_type = sqlite3_column_type(handle, 6);
        if (text_type == SQLITE_TEXT) {
            const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(handle, 6));
            const std::string_view text(bytes ? bytes : "", static_cast<size_t>(sqlite3_column_bytes(handle, 6)));
            // Bytes that are not UTF-8 cannot equal a record's text: such a row is rewritten.
            stored.text = index_digest(text);
            stored.has_text = !trim_unicode_white_space(text).empty();
        } else if (text_type != SQLITE_NULL) {
            TRY(s.text(6));  // the statement's own error for a value of another type
        }
        row.source_kind = TRY(s.text(7));
        row.source_title = TRY(s.optional_text(8));
        row.source_author = TRY(s.optional_text(9));
        row.page_id = TRY(s.optional_text(10));
        row.created_at = TRY(s.text(11));
        read.last_id = row.id;
        stored.row = std::move(row);
        ++read.count;
    }
    return read;
}

// The columns for_each_segment_key reads, and the rowid after them.
std::string segment_query(std::string_view where) {
    return "SELECT id, attachment_id, label, locator, segment_type, origin_type, ordinal, extraction_id, "
           "extraction_source, source_kind, content_hash, provenance_json, source_note_page_id, related_page_id, "
           "related_note_path, rowid FROM attachment_segments" + std::string(where);
}
constexpr int k_segment_rowid_column = 15;

// Runs `each(id, attachment_id, key)` for every row of a segment_query. The values are read
// straight from the statement (a large index has hundreds of thousands of rows); bytes that are
// not UTF-8 cannot equal what the store wants, so such a row is simply rewritten.
template <typename Each>
Result<void> for_each_segment_key(Statement& s, Each&& each) {
    sqlite3_stmt* row = s.handle();
    auto column = [&](int i) -> std::optional<std::string_view> {
        if (sqlite3_column_type(row, i) == SQLITE_NULL) return std::nullopt;
        const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(row, i));
        return std::string_view(bytes ? bytes : "", static_cast<size_t>(sqlite3_column_bytes(row, i)));
    };
    std::string buffer;
    while (TRY(s.step())) {
        RowKey key(buffer);
        // Id, label, locator and the two types read as empty when NULL, like the rows the store makes.
        for (int i = 0; i < k_required_segment_columns; ++i) key.text(column(i).value_or(""));
        key.number(sqlite3_column_int64(row, k_required_segment_columns));
        for (int i = 0; i < k_optional_segment_columns; ++i) key.text(column(k_required_segment_columns + 1 + i));
        each(column(0).value_or(""), column(1).value_or(""), key.digest());
    }
    return {};
}

struct SegmentsRead {
    size_t count = 0;
    int64_t last_rowid = 0;
};

// The segment rows into each owner's set: those above rowid `after` in rowid order, at most
// `limit` (all when unset). Read in the table's own order, not through an index: a large index has
// hundreds of thousands.
Result<SegmentsRead> read_segments(sqlite3& db, int64_t after, std::optional<size_t> limit, Existing& e) {
    Statement s = TRY(prepare_statement(db, segment_query(" WHERE rowid > ?1 ORDER BY rowid LIMIT ?2")));
    TRY(s.bind(1, after));
    TRY(s.bind(2, limit ? static_cast<int64_t>(*limit) : int64_t{-1}));  // a negative limit is none
    SegmentsRead read;
    std::string owner;
    StoredAttachment* owned = nullptr;
    TRY(for_each_segment_key(s, [&](std::string_view, std::string_view attachment_id, const IndexDigest& key) {
        if (!owned || owner != attachment_id) {
            owner = attachment_id;
            owned = &e[owner];
        }
        owned->segments.add(key);
        read.last_rowid = sqlite3_column_int64(s.handle(), k_segment_rowid_column);
        ++read.count;
    }));
    return read;
}

// One attachment's segment rows, by id.
Result<std::vector<StoredSegment>> read_segments_of(sqlite3& db, const std::string& attachment_id) {
    Statement s = TRY(prepare_statement(db, segment_query(" WHERE attachment_id = ?1")));
    TRY(s.bind(1, attachment_id));
    std::vector<StoredSegment> segments;
    TRY(for_each_segment_key(s, [&](std::string_view id, std::string_view, const IndexDigest& key) {
        segments.push_back({std::string(id), key});
    }));
    std::sort(segments.begin(), segments.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return segments;
}

Result<void> read_links(sqlite3& db, Existing& e) {
    Statement l =
        TRY(prepare_statement(db, "SELECT attachment_id, note_path FROM attachment_note_links ORDER BY attachment_id, note_path"));
    while (TRY(l.step())) e[TRY(l.text(0))].links.push_back(TRY(l.text(1)));
    return {};
}

Result<void> read_extractions(sqlite3& db, Existing& e) {
    return for_each_extraction(db, [&](AttachmentExtractionRow&& x) {
        e[x.attachment_id].extractions.push_back({x.id, extraction_key(x)});
    });
}

// Every table at once.
Result<Existing> read_existing(sqlite3& db) {
    Existing e;
    TRY(read_rows(db, std::nullopt, std::nullopt, e));
    TRY(read_segments(db, 0, std::nullopt, e));
    TRY(read_links(db, e));
    TRY(read_extractions(db, e));
    return e;
}

// The ids of the rows in list order (created_at, then id), as list_attachment_rows gives them.
std::vector<std::string> row_ids_in_list_order(const Existing& e) {
    std::vector<std::pair<std::string_view, const std::string*>> order;
    for (const auto& [id, stored] : e)
        if (stored.row) order.emplace_back(stored.row->created_at, &id);
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> ids;
    ids.reserve(order.size());
    for (const auto& [created_at, id] : order) ids.push_back(*id);
    return ids;
}

// Tells whether the database still holds what was read: another connection's commit moves the
// data version, this connection's own change the change count.
struct DatabaseStamp {
    int64_t data_version = 0;
    int64_t changes = 0;
    bool operator==(const DatabaseStamp&) const = default;
};

Result<DatabaseStamp> database_stamp(sqlite3& db) {
    Statement s = TRY(prepare_statement(db, "PRAGMA data_version"));
    TRY(s.step());
    return DatabaseStamp{TRY(s.integer(0)), sqlite3_total_changes64(&db)};
}

// The tables as the run found them, read in one transaction: the rows (in list order) for phase 1,
// and everything phase 4 compares with, so that the rebuild need not read it again under the
// database lock while the database is unchanged.
struct Snapshot {
    std::vector<std::string> row_ids;  // list order
    Existing existing;
    DatabaseStamp stamp;
};

// Rows and segment rows per slice of the snapshot: a slice holds the database lock for some
// milliseconds.
constexpr size_t k_snapshot_slice = 500;
constexpr size_t k_segment_slice = 10000;

// A read of every table in one transaction.
Result<Snapshot> read_whole_snapshot(sqlite3& db) {
    Snapshot snapshot;
    TRY(run_in_transaction(db, [&]() -> Result<void> {
        snapshot.existing = TRY(read_existing(db));
        snapshot.stamp = TRY(database_stamp(db));
        return {};
    }));
    snapshot.row_ids = row_ids_in_list_order(snapshot.existing);
    return snapshot;
}

// The tables read in slices, the database lock released between them so that other users of the
// database wait for one slice at most. The slices make one consistent picture when the stamp is
// the same before the first and after the last (nothing was committed in between); when it
// moved, the read starts again, and after a few tries is made in one go.
Result<Snapshot> read_snapshot(AppState& state) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        Snapshot snapshot;
        snapshot.stamp = TRY(state.with_db(database_stamp));
        // The rows a slice at a time, then the segment rows, then the links and extractions.
        std::optional<std::string> after_row;
        int64_t after_segment = 0;
        bool rows_done = false, segments_done = false;
        bool moved = false, done = false;
        for (bool first = true; !moved && !done; first = false) {
            // The database lock is not fair: taken again at once, it would go back to this thread
            // before a waiting one has woken. A moment's pause lets that one in between slices.
            if (!first) std::this_thread::sleep_for(std::chrono::microseconds(200));
            TRY(state.with_db([&](sqlite3& db) -> Result<void> {
                if (TRY(database_stamp(db)) != snapshot.stamp) {
                    moved = true;
                    return {};
                }
                return run_in_transaction(db, [&]() -> Result<void> {
                    if (!rows_done) {
                        const RowsRead rows = TRY(read_rows(db, after_row, k_snapshot_slice, snapshot.existing));
                        after_row = rows.last_id;
                        rows_done = rows.count < k_snapshot_slice;
                    } else if (!segments_done) {
                        const SegmentsRead segments =
                            TRY(read_segments(db, after_segment, k_segment_slice, snapshot.existing));
                        after_segment = segments.last_rowid;
                        segments_done = segments.count < k_segment_slice;
                    } else {
                        TRY(read_links(db, snapshot.existing));
                        TRY(read_extractions(db, snapshot.existing));
                        done = true;
                    }
                    return {};
                });
            }));
        }
        if (moved || TRY(state.with_db(database_stamp)) != snapshot.stamp) continue;
        snapshot.row_ids = row_ids_in_list_order(snapshot.existing);
        return snapshot;
    }
    return state.with_db(read_whole_snapshot);
}

// Every row in list order (created_at, then id), read a slice at a time like the snapshot, without
// its text: a large index holds hundreds of megabytes of it, and no source note decision needs it.
Result<std::vector<AttachmentRow>> list_rows_without_text(AppState& state) {
    std::vector<AttachmentRow> rows;
    std::optional<std::string> after;
    while (true) {
        if (after) std::this_thread::sleep_for(std::chrono::microseconds(200));  // as in read_snapshot
        auto slice = TRY(state.with_db([&](sqlite3& db) { return list_attachment_rows_after(db, after, k_snapshot_slice, false); }));
        const bool last = slice.size() < k_snapshot_slice;
        if (!slice.empty()) after = slice.back().id;
        std::move(slice.begin(), slice.end(), std::back_inserter(rows));
        if (last) break;
    }
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.created_at < b.created_at; });
    return rows;
}

Result<void> run_sql(sqlite3& db, std::string_view sql, const std::vector<std::string>& values) {
    Statement s = TRY(prepare_statement(db, sql));
    for (size_t i = 0; i < values.size(); ++i) TRY(s.bind(static_cast<int>(i + 1), values[i]));
    return s.run();
}

// One write of the rebuild. It refers to `desired`, which must outlive it.
using TableWrite = std::function<Result<void>(sqlite3&)>;

// The segment rows of an attachment whose set differs from the one wanted, for pairing them.
using SegmentReader = std::function<Result<std::vector<StoredSegment>>(const std::string& attachment_id)>;

// The whole of a light attachment, read again from the store, when the tables turn out to need
// what it dropped; nothing when the store no longer gives the same attachment. What it answers
// must outlive the writes.
using DesiredReloader = std::function<Result<const DesiredAttachment*>(const DesiredAttachment& light)>;

// The writes that turn the tables of `existing` into those of `desired`, in the order the rebuild
// makes them. Reads only the segment rows of attachments whose segments differ, through
// `read_segments`, so it can be worked out before the database lock is taken.
Result<std::vector<TableWrite>> plan_rebuild(const Existing& existing, const std::vector<const DesiredAttachment*>& desired,
                                             const std::set<std::string>& kept, const SegmentReader& read_segments,
                                             const DesiredReloader& reload) {
    std::vector<TableWrite> writes;
    auto delete_by = [&](const char* sql, std::vector<std::string> values) {
        writes.push_back([sql, values = std::move(values)](sqlite3& db) { return run_sql(db, sql, values); });
    };
    // A segment is deleted only from the attachment it was read under: one that the walk of its
    // own attachment has just put back must not go with the other's leftovers.
    auto delete_segment = [&](const std::string& id, const std::string& owner) {
        delete_by("DELETE FROM attachment_segments WHERE id=?1 AND attachment_id=?2", {id, owner});
    };
    std::set<std::string> wanted;
    for (const auto* d : desired) wanted.insert(d->row.id);
    auto unowned = [&](const std::string& id) { return !wanted.contains(id) && !kept.contains(id); };

    // Rows no record names go, and with them (by cascade) their segments, links and extractions;
    // leftovers of rows deleted without the cascade go too.
    for (const auto& [id, stored] : existing)
        if (stored.row && unowned(id)) delete_by("DELETE FROM attachments WHERE id=?1", {id});
    for (const auto& [id, stored] : existing)
        if (stored.segments.count > 0 && unowned(id)) delete_by("DELETE FROM attachment_segments WHERE attachment_id=?1", {id});
    for (const auto& [id, stored] : existing)
        if (!stored.links.empty() && unowned(id)) delete_by("DELETE FROM attachment_note_links WHERE attachment_id=?1", {id});

    static const StoredAttachment k_nothing;
    for (const DesiredAttachment* want : desired) {
        const std::string& id = want->row.id;
        auto found = existing.find(id);
        const StoredAttachment& stored = found == existing.end() ? k_nothing : found->second;
        bool row_same = row_in_place(stored, *want);
        bool segments_same = stored.segments == want->segment_set;
        auto extraction_same = [&] { return !want->extraction || extraction_in_place(stored, *want->extraction); };
        if ((!row_same && want->light_text) || (!segments_same && want->light_segments) ||
            (want->extraction && !want->extraction->row && !extraction_same())) {
            // The tables changed since the store was read: a light attachment is read whole again,
            // or left as the tables hold it when its record is not the same any more.
            want = TRY(reload(*want));
            if (!want) continue;
            row_same = row_in_place(stored, *want);
            segments_same = stored.segments == want->segment_set;
        }
        const DesiredAttachment& d = *want;
        if (!row_same) writes.push_back([&d](sqlite3& db) { return upsert_attachment_row(db, d.row); });

        if (!segments_same) {
            const std::vector<StoredSegment> before =
                stored.segments.count > 0 ? TRY(read_segments(id)) : std::vector<StoredSegment>{};
            // Both lists are in id order: one walk pairs them. Deletes go first, as before.
            std::vector<const AttachmentSegmentRow*> changed;
            auto old = before.begin();
            for (size_t i = 0; i < d.segments.size(); ++i) {
                const AttachmentSegmentRow& segment = d.segments[i];
                for (; old != before.end() && old->id < segment.id; ++old)
                    delete_segment(old->id, id);
                const bool found_old = old != before.end() && old->id == segment.id;
                if (!found_old || old->key != d.segment_keys[i]) changed.push_back(&segment);
                if (found_old) ++old;
            }
            for (; old != before.end(); ++old) delete_segment(old->id, id);
            for (const auto* segment : changed)
                writes.push_back([segment](sqlite3& db) { return insert_attachment_segment(db, *segment); });
        }

        if (stored.links != d.links)
            writes.push_back([&d](sqlite3& db) { return replace_attachment_note_links(db, d.row.id, d.links); });

        for (const auto& x : stored.extractions) {
            const bool wanted_as_it_is = d.extraction && x.key == d.extraction->key;
            if (!wanted_as_it_is && (!d.extraction || x.id != d.extraction->id))
                delete_by("DELETE FROM attachment_extractions WHERE id=?1", {x.id});
        }
        if (!extraction_same())
            writes.push_back([&d](sqlite3& db) { return upsert_extraction_row(db, *d.extraction->row); });
    }
    return writes;
}

// Inside the rebuild's transaction: the planned writes while the database still holds what the
// snapshot read, else writes planned afresh from the tables as they are now.
Result<void> rebuild_index(sqlite3& db, const std::vector<const DesiredAttachment*>& desired, const std::set<std::string>& kept,
                           const Snapshot& snapshot, const std::vector<TableWrite>& planned, const DesiredReloader& reload) {
    // A first read fixes the transaction's view before the stamp is compared with the snapshot's.
    TRY(execute_statements(db, "SELECT 1 FROM attachments LIMIT 1"));
    if (TRY(database_stamp(db)) == snapshot.stamp) {
        for (const auto& write : planned) TRY(write(db));
        return {};
    }
    const SegmentReader read_now = [&db](const std::string& id) { return read_segments_of(db, id); };
    for (const auto& write : TRY(plan_rebuild(TRY(read_existing(db)), desired, kept, read_now, reload))) TRY(write(db));
    return {};
}


// --- the store --------------------------------------------------------------------------------

// What one record file gave: the attachment, or the error that was reported for it. The record's
// text and segments are taken into `desired` as soon as the file is read, and there dropped when
// the tables already hold them, so that a large unchanged store is never held whole.
struct StoreEntry {
    std::optional<LoadedPortableAttachment> loaded;  // without text and segments once `desired` is set
    bool has_text = false;                           // the record as read has a text (phase 1 asks)
    // What the record wants of the tables: made as the file is read, or in phase 4 for a record
    // that this run wrote.
    std::optional<DesiredAttachment> desired;
    std::string error;
};

bool is_record_file_name(const std::string& name) {
    if (name.size() < 5 || !name.ends_with(".json")) return false;
    return !name.ends_with(".segments.json") && !name.ends_with(".extractions.json");
}

// Every record file of the store by file name (byte order), each compared with `existing` as it
// is read. The entries are filled where they stay, never moved from container to container: a
// large store has tens of thousands, and memory touched for the first time costs a page fault
// each page. Errors: "reading {folder}" and the listing's own.
Result<std::map<std::string, StoreEntry>> read_store(const fs::path& vault, const Existing& existing) {
    std::map<std::string, StoreEntry> entries;
    const fs::path store = attachments_store_dir(vault);
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(store, ec)) || ec) return entries;
    fs::directory_iterator it(store, ec);
    if (ec) return Error(ec.message()).context("reading " + store.string());
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return Error(ec.message());
        std::string name = it->path().filename().native();
        if (is_record_file_name(name)) names.push_back(std::move(name));
    }
    if (ec) return Error(ec.message()).context("reading " + store.string());

    std::vector<std::pair<const std::string, StoreEntry>*> slots;
    slots.reserve(names.size());
    for (auto& name : names) slots.push_back(&*entries.try_emplace(std::move(name)).first);
    for_each_index(slots.size(), [&](size_t i) {
        StoreEntry& entry = slots[i]->second;
        auto loaded = read_portable_attachment_record(vault, store / slots[i]->first);
        if (!loaded.ok()) {
            entry.error = loaded.error().message();
            return;
        }
        entry.has_text = loaded->text.has_value();
        entry.loaded = LoadedPortableAttachment{loaded->record, std::nullopt, {}};
        entry.desired = desired_of(vault, std::move(loaded).release_value(), &existing);
    });
    return entries;
}

}  // namespace

PortableAttachmentRecord optimize_synced_image(const fs::path& vault, const LoadedPortableAttachment& attachment,
                                               bool optimize_images, const AttachmentSyncHooks& hooks) {
    if (!optimize_images || !hooks.ensure_image_derivative) return attachment.record;
    auto updated = hooks.ensure_image_derivative(vault, attachment);
    if (!updated.ok()) {
        report(fmt::format("image optimization failed for {}: {}", attachment.record.fileHash, updated.error().message()));
        return attachment.record;
    }
    return updated->value_or(attachment.record);
}

Result<void> materialize_portable_attachments(AppState& state, const fs::path& vault, bool optimize_images,
                                              const AttachmentSyncHooks& hooks) {
    // Rows written while another folder was the vault have their records in that folder's store:
    // carried into this one, they would show here, with source notes made for them.
    const bool another_vaults_rows = TRY(state.with_db([&](sqlite3& db) { return attachment_tables_vault(db, vault); })) ==
                                     AttachmentTablesVault::AnotherVault;
    const Snapshot snapshot = TRY(read_snapshot(state));
    std::map<std::string, StoreEntry> store = TRY(read_store(vault, snapshot.existing));
    std::set<std::string> kept;  // attachments whose record cannot be read keep their rows
    std::set<std::string> reported;

    // Phase 1: legacy rows into the store.
    for (const std::string& row_id : snapshot.row_ids) {
        const StoredAttachment& stored = snapshot.existing.at(row_id);
        const AttachmentRow& listed = *stored.row;
        const std::string record_name = listed.file_hash + ".json";
        if (another_vaults_rows) {
            // Only a record of this store that cannot be read keeps its row, as for this vault's own.
            auto entry = store.find(record_name);
            if (entry != store.end() && !entry->second.loaded) kept.insert(listed.id);
            continue;
        }
        std::string asset_path = listed.file_path;
        std::replace(asset_path.begin(), asset_path.end(), '\\', '/');
        if (!is_file_hash(listed.file_hash) || !is_vault_asset_path(asset_path)) {
            report(fmt::format("skipping attachment {}: its row names no store record ({})", listed.id, listed.file_path));
            kept.insert(listed.id);
            continue;
        }
        auto entry = store.find(record_name);
        if (entry != store.end() && !entry->second.loaded) {
            kept.insert(listed.id);
            continue;  // reported with the store's other unreadable records below
        }
        const std::vector<std::string>& row_links = stored.links;

        // Most rows agree with their record: that is decided on the record as read above, and only
        // a row that changes its record has it read again, with its text, and the record under its lock.
        if (entry != store.end() &&
            !row_changes_record(stored.has_text, row_links, entry->second.loaded->record.linkedNotePaths,
                                entry->second.has_text))
            continue;
        const auto now = TRY(state.with_db([&](sqlite3& db) { return get_attachment_row(db, listed.id); }));
        // A row changed since the tables were read is left to the next run.
        if (!now || now->file_hash != listed.file_hash || now->file_path != listed.file_path) continue;
        const AttachmentRow& row = *now;
        const auto row_text = trimmed_nonempty_text(row.extracted_text);

        std::optional<PortableAttachmentContent> wrote;
        auto written = update_portable_attachment(
            vault, row.file_hash,
            [&](std::optional<LoadedPortableAttachment> current) -> Result<std::optional<PortableAttachmentContent>> {
                if (!current) {
                    PortableAttachmentContent content{portable_record_from_row(row), row_text, {}};
                    content.record.linkedNotePaths = row_links;
                    if (row_text) {
                        if (auto extracted = extract_attachment_text(vault / content.record.relativePath, row.mime_type))
                            content.segments = std::move(extracted->segments);
                    }
                    wrote = content;
                    return std::optional<PortableAttachmentContent>(std::move(content));
                }
                if (!row_changes_record(row_text.has_value(), row_links, current->record.linkedNotePaths,
                                        current->text.has_value()))
                    return std::optional<PortableAttachmentContent>{};
                // The row supplies what it has; what it lacks, the record keeps.
                PortableAttachmentContent content{current->record, row_text ? row_text : current->text, current->segments};
                if (!row_links.empty()) content.record.linkedNotePaths = row_links;
                if (content.record.textSource == "none")
                    content.record.textSource = text_source_for_mime(content.record.mimeType, true);
                wrote = content;
                return std::optional<PortableAttachmentContent>(std::move(content));
            });
        if (!written.ok()) {
            // A record that turned unreadable after the store was read counts as any unreadable
            // record; a failed write fails the run.
            auto reread = load_portable_attachment_record(vault, row.file_hash);
            if (reread.ok()) return written.error();
            store[record_name] = StoreEntry{std::nullopt, false, std::nullopt, reread.error().message()};
            kept.insert(row.id);
            continue;
        }
        if (!*written) continue;
        PortableAttachmentRecord record =
            apply_image_step(vault, **written, wrote->text, wrote->segments, optimize_images, hooks);
        auto text = trimmed_nonempty_text(wrote->text);
        const bool has_text = text.has_value();
        store[record_name] = StoreEntry{LoadedPortableAttachment{record, std::move(text), std::move(wrote->segments)},
                                        has_text, std::nullopt, ""};
    }

    // Phase 2: the manifest, by file hash; a later file name wins. It points into `store`, and
    // into `changed` for records phase 3 writes.
    std::map<std::string, StoreEntry*> manifest;
    std::deque<StoreEntry> changed;
    const fs::path store_dir = attachments_store_dir(vault);
    for (auto& [name, entry] : store) {
        if (!entry.loaded) {
            const std::string shown = (store_dir / name).string();
            if (reported.insert(shown).second)
                report(fmt::format("skipping corrupt attachment manifest {}: {}", shown, entry.error));
            continue;
        }
        manifest.insert_or_assign(entry.loaded->record.fileHash, &entry);
    }
    std::set<std::string> known_paths;
    for (const auto& [hash, entry] : manifest) known_paths.insert(entry->loaded->record.relativePath);

    // Phase 3: adopt regular files lying directly in "assets", never through a link and never
    // from a folder outside the vault.
    const fs::path assets = vault / "assets";
    std::error_code ec;
    const auto assets_status = fs::symlink_status(assets, ec);
    if (!ec && fs::is_directory(assets_status)) {
        fs::directory_iterator it(assets, ec);
        if (ec) return Error(ec.message()).context("reading " + assets.string());
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) return Error(ec.message());
            std::error_code status_ec;
            if (!fs::is_regular_file(it->symlink_status(status_ec)) || status_ec) continue;
            const std::string name = it->path().filename().native();
            if (name.empty() || !is_valid_utf8(name)) continue;
            const std::string relative = "assets/" + name;
            if (known_paths.contains(relative)) continue;
            const std::string mime = mime_type_for_path(it->path());
            if (!is_importable_mime(mime)) continue;
            // Hashed without following a link, so a link swapped in after the listing is refused too.
            const std::string hash = TRY(sha256_file_hex(it->path()));
            std::error_code size_ec;
            uint64_t size = fs::file_size(it->path(), size_ec);
            if (size_ec) size = 0;

            if (auto same = manifest.find(hash); same != manifest.end()) {
                LoadedPortableAttachment moved{same->second->loaded->record, std::nullopt, {}};
                moved.record.relativePath = relative;
                moved.record.originalName = name;
                moved.record.fileSize = size;
                // The text and segments are the record's as the store holds them now: the copy read
                // earlier may have handed them on already. A record gone meanwhile is left to the
                // next run.
                bool gone = false;
                auto written = TRY(update_portable_attachment(
                    vault, hash, [&](std::optional<LoadedPortableAttachment> current) -> Result<std::optional<PortableAttachmentContent>> {
                        if (!current && same->second->desired) {
                            gone = true;
                            return std::optional<PortableAttachmentContent>{};
                        }
                        if (current) {
                            moved.text = std::move(current->text);
                            moved.segments = std::move(current->segments);
                        } else {
                            moved.text = same->second->loaded->text;
                            moved.segments = same->second->loaded->segments;
                        }
                        return std::optional<PortableAttachmentContent>(
                            PortableAttachmentContent{moved.record, moved.text, moved.segments});
                    }));
                if (gone || !written) continue;
                moved.record = apply_image_step(vault, *written, moved.text, moved.segments, optimize_images, hooks);
                same->second = &changed.emplace_back(StoreEntry{std::move(moved), false, std::nullopt, ""});
                known_paths.insert(relative);
                continue;
            }

            PortableAttachmentContent content;
            PortableAttachmentRecord& r = content.record;
            r.schemaVersion = k_portable_schema_version;
            r.id = attachment_id_from_hash(hash);
            r.fileHash = hash;
            r.relativePath = relative;
            r.originalName = name;
            r.mimeType = mime;
            r.fileSize = size;
            r.createdAt = format_rfc3339(std::chrono::system_clock::now());
            r.sourceKind = "document";
            if (auto extracted = extract_attachment_text(it->path(), mime)) {
                content.text = trimmed_nonempty_text(extracted->text);
                r.sourceKind = extracted->sourceKind;
                r.sourceMetadata = extracted->metadata;
                content.segments = std::move(extracted->segments);
            }
            r.textSource = text_source_for_mime(mime, content.text.has_value());
            auto written = TRY(update_portable_attachment(
                vault, hash, [&](std::optional<LoadedPortableAttachment>) -> Result<std::optional<PortableAttachmentContent>> {
                    return std::optional<PortableAttachmentContent>(content);
                }));
            LoadedPortableAttachment adopted{*written, content.text, content.segments};
            adopted.record = apply_image_step(vault, *written, content.text, content.segments, optimize_images, hooks);
            manifest.insert_or_assign(hash, &changed.emplace_back(StoreEntry{std::move(adopted), false, std::nullopt, ""}));
            known_paths.insert(relative);
        }
        if (ec) return Error(ec.message()).context("reading " + assets.string());
    }

    // Phase 4: the tables from the records.
    if (manifest.empty()) {
        bool unkept_rows = false;
        for (const auto& id : snapshot.row_ids) unkept_rows |= !kept.contains(id);
        if (snapshot.row_ids.empty()) return {};
        if (unkept_rows && !another_vaults_rows)
            return Error("legacy attachment records exist but no portable attachment data could be materialized");
    }
    std::vector<StoreEntry*> ordered;
    for (auto& [hash, entry] : manifest) ordered.push_back(entry);
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) {
        return a->loaded->record.relativePath < b->loaded->record.relativePath;
    });
    // Records changed in this run are compared now; the others were as the store was read.
    for_each_index(ordered.size(), [&](size_t i) {
        if (!ordered[i]->desired) ordered[i]->desired = desired_of(vault, std::move(*ordered[i]->loaded));
    });
    // One row per path and per id: the one written last by a rebuild that wrote them in order.
    std::vector<const DesiredAttachment*> desired;
    desired.reserve(ordered.size());
    std::map<std::string, size_t> by_path, by_id;
    for (StoreEntry* entry : ordered) {
        const DesiredAttachment& d = *entry->desired;
        if (!d.problem.empty()) report(d.problem);
        for (auto* index : {&by_path, &by_id}) {
            const std::string& key = index == &by_path ? d.row.file_path : d.row.id;
            if (auto it = index->find(key); it != index->end()) desired[it->second] = nullptr;
        }
        by_path[d.row.file_path] = by_id[d.row.id] = desired.size();
        desired.push_back(&d);
    }
    std::erase(desired, nullptr);
    for (const auto* d : desired) kept.erase(d->row.id);

    // Segment rows are read only for attachments whose segments differ, a short lock each.
    const SegmentReader read_before = [&](const std::string& id) {
        return state.with_db([&](sqlite3& db) { return read_segments_of(db, id); });
    };
    std::deque<DesiredAttachment> reloaded;
    const DesiredReloader reload = [&](const DesiredAttachment& light) -> Result<const DesiredAttachment*> {
        auto loaded = load_portable_attachment_record(vault, light.row.file_hash);
        if (!loaded.ok() || !*loaded) return nullptr;
        DesiredAttachment whole = desired_of(vault, std::move(**loaded));
        if (whole.row.id != light.row.id || whole.row.file_path != light.row.file_path) return nullptr;
        return &reloaded.emplace_back(std::move(whole));
    };
    const std::vector<TableWrite> planned = TRY(plan_rebuild(snapshot.existing, desired, kept, read_before, reload));
    return state.with_db([&](sqlite3& db) -> Result<void> {
        if (!vault_in_force(state, vault)) return {};
        return run_in_transaction(db, [&]() -> Result<void> {
            TRY(rebuild_index(db, desired, kept, snapshot, planned, reload));
            return record_attachment_tables_vault(db, vault);
        });
    });
}

namespace {

Result<void> sync_store(AppState& state, const AttachmentSyncHooks& hooks) {
    HalvoConfig config = TRY(state.copy_config());
    const fs::path vault = resolve_in_dir(config.notesDir, state.app_data_dir);
    if (!state.has_db()) return Error(k_database_not_initialized);
    const bool optimize_images = config.imageOptimization.enabled && hooks.image_optimization_enabled_by_env &&
                                 hooks.image_optimization_enabled_by_env();
    auto materialized = materialize_portable_attachments(state, vault, optimize_images, hooks);
    if (!materialized.ok()) return Error(materialized.error().message());

    if (!hooks.needs_source_note || !hooks.create_source_note || !vault_in_force(state, vault)) return {};
    auto rows = TRY(list_rows_without_text(state));
    for (const auto& row : rows) {
        if (!hooks.needs_source_note(row)) continue;
        auto made = hooks.create_source_note(state, row.id);
        if (!made.ok()) return Error(made.error().message());
    }
    return {};
}

}  // namespace

Result<void> run_portable_attachment_sync(AppState& state, const AttachmentSyncHooks& hooks) {
    auto synced = sync_store(state, hooks);
    // Every record of the store and its segments were loaded at once.
    release_freed_memory();
    return synced;
}

}  // namespace halvo
