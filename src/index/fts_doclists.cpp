#include "index/fts_doclists.h"

#include <algorithm>
#include <cstdint>

#include <sqlite3.h>

#include "index/fts_row_counts.h"

namespace halvo {

// A leaf page's parts: its first rowid (0: none before its first term), where its terms end and
// its footer of term offsets begins, and those offsets.
struct DoclistLeaf {
    size_t first_rowid = 0;
    size_t terms_end = 0;
    std::vector<size_t> term_offsets;
};

namespace {

// The only stored format read here; FTS5 keeps it in "<table>_config" under "version".
constexpr int64_t k_format_version = 4;
// "<table>_data" ids: the list of segments, and a segment's leaf pages (segment id above the page
// number, the doclist-index flag and the tree height).
constexpr int64_t k_structure_id = 10;
constexpr int k_segment_shift = 31 + 5 + 1;
// Every term of the main index starts with this byte (prefix indexes use others).
constexpr char k_main_index = '0';

// A varint as SQLite writes them, or false when it runs past `end`.
bool read_varint(const unsigned char*& at, const unsigned char* end, uint64_t& value) {
    value = 0;
    for (int byte = 0; byte < 9; ++byte) {
        if (at >= end) return false;
        const unsigned char c = *at++;
        if (byte == 8) {
            value = (value << 8) | c;
            return true;
        }
        value = (value << 7) | (c & 0x7F);
        if (!(c & 0x80)) return true;
    }
    return true;
}

unsigned read_u16(const unsigned char* at) { return (unsigned(at[0]) << 8) | at[1]; }

bool parse_leaf(const unsigned char* bytes, size_t size, DoclistLeaf& leaf) {
    if (size < 4) return false;
    leaf.first_rowid = read_u16(bytes);
    leaf.terms_end = read_u16(bytes + 2);
    if (leaf.terms_end < 4 || leaf.terms_end > size) return false;
    if (leaf.first_rowid != 0 && (leaf.first_rowid < 4 || leaf.first_rowid >= leaf.terms_end)) return false;
    leaf.term_offsets.clear();
    const unsigned char* at = bytes + leaf.terms_end;
    const unsigned char* end = bytes + size;
    uint64_t offset = 0;
    while (at < end) {
        uint64_t delta = 0;
        if (!read_varint(at, end, delta)) return false;
        offset += delta;
        if (offset < 4 || offset >= leaf.terms_end) return false;
        leaf.term_offsets.push_back(size_t(offset));
    }
    return true;
}

// A stored row: with only its presence wanted, an instance count of 1 (0 when deleted).
DoclistRow summarize(int64_t rowid, const unsigned char* at, const unsigned char* end, DoclistRead what) {
    if (what == DoclistRead::Rows) return {rowid, at < end ? 1 : 0, 0};
    const PositionListSummary summary = summarize_position_list(at, end);
    return {rowid, summary.instances, summary.least_tokens};
}

// Where the doclist that runs onto a page ends there: its first term, or the end of its terms.
size_t continued_doclist_end(const DoclistLeaf& leaf) {
    return leaf.term_offsets.empty() ? leaf.terms_end : leaf.term_offsets.front();
}

}  // namespace

FtsDoclists::FtsDoclists(sqlite3& db, std::string_view table, DoclistBuffers* buffers)
    : m_db(&db), m_buffers(buffers ? buffers : &m_own_buffers) {
    if (!is_plain_name(table)) return;
    const std::string name(table);
    if (sqlite3_prepare_v2(&db, ("SELECT block FROM \"" + name + "_data\" WHERE id=?1").c_str(), -1, &m_page,
                           nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(&db,
                           ("SELECT pgno FROM \"" + name + "_idx\" WHERE segid=?1 AND term<=?2 ORDER BY term DESC LIMIT 1")
                               .c_str(),
                           -1, &m_index, nullptr) != SQLITE_OK) {
        return;
    }
    sqlite3_stmt* version = nullptr;
    bool known = false;
    if (sqlite3_prepare_v2(&db, ("SELECT v FROM \"" + name + "_config\" WHERE k='version'").c_str(), -1, &version,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(version) == SQLITE_ROW) {
        known = sqlite3_column_type(version, 0) == SQLITE_INTEGER && sqlite3_column_int64(version, 0) == k_format_version;
    }
    sqlite3_finalize(version);
    m_usable = known && read_structure();
}

FtsDoclists::~FtsDoclists() {
    sqlite3_finalize(m_page);
    sqlite3_finalize(m_index);
}

// A cookie of 4 bytes, then varints: levels, segments, a write counter, and for each level the
// segments it is merging, its segments, and per segment (oldest first) its id, first and last page.
bool FtsDoclists::read_structure() {
    sqlite3_reset(m_page);
    if (sqlite3_bind_int64(m_page, 1, k_structure_id) != SQLITE_OK || sqlite3_step(m_page) != SQLITE_ROW) return false;
    const auto* at = static_cast<const unsigned char*>(sqlite3_column_blob(m_page, 0));
    const int size = sqlite3_column_bytes(m_page, 0);
    if (!at || size < 4) return false;
    const unsigned char* end = at + size;
    at += 4;
    uint64_t levels = 0, segments = 0, writes = 0;
    if (!read_varint(at, end, levels) || !read_varint(at, end, segments) || !read_varint(at, end, writes)) return false;
    for (uint64_t level = 0; level < levels; ++level) {
        uint64_t merging = 0, count = 0;
        if (!read_varint(at, end, merging) || !read_varint(at, end, count) || count > segments) return false;
        std::vector<Segment> level_segments;
        for (uint64_t i = 0; i < count; ++i) {
            uint64_t id = 0, first = 0, last = 0;
            if (!read_varint(at, end, id) || !read_varint(at, end, first) || !read_varint(at, end, last)) return false;
            if (id == 0 || id >= (uint64_t(1) << 16) || first == 0 || first >= (uint64_t(1) << 31) ||
                last >= (uint64_t(1) << 31)) {
                return false;
            }
            level_segments.push_back({int64_t(id), int64_t(first), int64_t(last)});
        }
        // Level 0 holds the newest segments, and each level lists its oldest first.
        m_segments.insert(m_segments.end(), level_segments.rbegin(), level_segments.rend());
    }
    sqlite3_reset(m_page);
    return at == end && m_segments.size() == segments;
}

int64_t FtsDoclists::start_page(const Segment& segment, const std::string& key) {
    sqlite3_reset(m_index);
    if (sqlite3_bind_int64(m_index, 1, segment.id) != SQLITE_OK ||
        sqlite3_bind_blob(m_index, 2, key.data(), int(key.size()), SQLITE_STATIC) != SQLITE_OK) {
        return -1;
    }
    const int rc = sqlite3_step(m_index);
    // The low bit flags a doclist index, which a walk from the start does not need.
    const int64_t page = rc == SQLITE_ROW ? sqlite3_column_int64(m_index, 0) >> 1 : rc == SQLITE_DONE ? 0 : -1;
    sqlite3_reset(m_index);
    return page;
}

// The page stays in the statement's row until the next load or reset.
bool FtsDoclists::load_page(const Segment& segment, int64_t page, DoclistLeaf& leaf) {
    sqlite3_reset(m_page);
    if (sqlite3_bind_int64(m_page, 1, (segment.id << k_segment_shift) + page) != SQLITE_OK ||
        sqlite3_step(m_page) != SQLITE_ROW) {
        return false;
    }
    m_data = static_cast<const unsigned char*>(sqlite3_column_blob(m_page, 0));
    m_size = size_t(sqlite3_column_bytes(m_page, 0));
    return m_data && parse_leaf(m_data, m_size, leaf);
}

// A segment's pages hold terms in order, each followed by its doclist: rowids (the first on a page
// whole, the others as deltas), each with its position list, which may run onto the next pages.
// A page that a doclist runs onto names where its first rowid is.
bool FtsDoclists::read_segment(const Segment& segment, const std::string& key, DoclistRead what) {
    std::vector<DoclistRow>& stored = m_buffers->stored;
    std::vector<unsigned char>& positions = m_buffers->positions;
    const size_t first_entry = stored.size();
    const int64_t looked_up = start_page(segment, key);
    if (looked_up < 0) return false;
    // The term starts on the page the index names, else it is not in the segment. Pages before the
    // first were merged into another segment (their index entries may remain); the first page then
    // starts with the term the merge stopped at.
    int64_t page = std::max(looked_up, segment.first_page);
    if (page > segment.last_page) return true;
    DoclistLeaf leaf;
    if (!load_page(segment, page, leaf)) return false;
    size_t at = 0;
    size_t end = 0;
    bool found = false;
    std::string term;
    for (size_t i = 0; i < leaf.term_offsets.size() && !found; ++i) {
        const unsigned char* cursor = m_data + leaf.term_offsets[i];
        const unsigned char* terms_end = m_data + leaf.terms_end;
        uint64_t kept = 0, added = 0;
        if (i > 0 && !read_varint(cursor, terms_end, kept)) return false;
        if (!read_varint(cursor, terms_end, added) || kept > term.size() || added > size_t(terms_end - cursor))
            return false;
        term.resize(size_t(kept));
        term.append(reinterpret_cast<const char*>(cursor), size_t(added));
        const int order = term.compare(key);
        if (order > 0) return true;
        if (order == 0) {
            found = true;
            at = size_t(cursor - m_data) + size_t(added);
            end = i + 1 < leaf.term_offsets.size() ? leaf.term_offsets[i + 1] : leaf.terms_end;
        }
    }
    if (!found) return true;
    int64_t rowid = 0;
    bool whole_rowid = true;
    while (true) {
        if (at >= end) {
            if (end != leaf.terms_end) return true;  // the next term follows
            if (++page > segment.last_page) return true;
            if (!load_page(segment, page, leaf)) return false;
            if (leaf.first_rowid == 0) return true;  // the page starts another term
            at = leaf.first_rowid;
            end = continued_doclist_end(leaf);
            whole_rowid = true;
        }
        const unsigned char* cursor = m_data + at;
        const unsigned char* limit = m_data + end;
        uint64_t value = 0, size = 0;
        if (!read_varint(cursor, limit, value) || !read_varint(cursor, limit, size)) return false;
        const int64_t next = whole_rowid ? int64_t(value) : rowid + int64_t(value);
        if (stored.size() > first_entry && next <= stored.back().rowid) return false;
        rowid = next;
        whole_rowid = false;
        DoclistRow entry{rowid, 0, 0};
        // The size counts bytes twice, plus 1 for a deletion flag; an empty list is a deletion.
        size_t left = size_t(size >> 1);
        at = size_t(cursor - m_data);
        if (at + left <= leaf.terms_end) {
            if (left > 0) entry = summarize(rowid, m_data + at, m_data + at + left, what);
            at += left;
        } else {
            positions.assign(m_data + at, m_data + leaf.terms_end);
            left -= leaf.terms_end - at;
            while (left > 0) {
                if (++page > segment.last_page || !load_page(segment, page, leaf)) return false;
                const size_t take = std::min(left, leaf.terms_end - 4);
                positions.insert(positions.end(), m_data + 4, m_data + 4 + take);
                left -= take;
                at = 4 + take;
            }
            entry = summarize(rowid, positions.data(), positions.data() + positions.size(), what);
            end = continued_doclist_end(leaf);
            // What follows the list on its last page: the doclist's next rowid, whole, or a term.
            if (at < end && at != leaf.first_rowid) return false;
            whole_rowid = true;
        }
        stored.push_back(entry);
    }
}

bool FtsDoclists::read_term(std::string_view term, DoclistRead what, std::vector<DoclistRow>& rows) {
    rows.clear();
    if (!m_usable) return false;
    std::string key(1, k_main_index);
    key.append(term);
    std::vector<DoclistRow>& stored = m_buffers->stored;
    std::vector<size_t>& segment_ends = m_buffers->segment_ends;
    stored.clear();
    segment_ends.clear();
    for (const Segment& segment : m_segments) {
        const bool read = read_segment(segment, key, what);
        if (!read) break;
        segment_ends.push_back(stored.size());
    }
    sqlite3_reset(m_page);
    if (segment_ends.size() != m_segments.size()) return false;
    // Merge by rowid; on a rowid held by several segments the newest (first) counts. Segments
    // mostly hold apart ranges of rowids, so each step takes the run of one segment up to the
    // next rowid another holds.
    struct Cursor {
        const DoclistRow* at;
        const DoclistRow* end;
    };
    std::vector<Cursor> open;
    size_t begin = 0;
    for (size_t end : segment_ends) {
        if (end > begin) open.push_back({stored.data() + begin, stored.data() + end});
        begin = end;
    }
    rows.reserve(stored.size());
    while (!open.empty()) {
        size_t winner = 0;
        for (size_t i = 1; i < open.size(); ++i) {
            if (open[i].at->rowid < open[winner].at->rowid) winner = i;
        }
        int64_t others = INT64_MAX;  // the lowest rowid another segment holds next
        for (size_t i = 0; i < open.size(); ++i) {
            if (i != winner) others = std::min(others, open[i].at->rowid);
        }
        Cursor& run = open[winner];
        for (; run.at < run.end && run.at->rowid < others; ++run.at) {
            if (run.at->instances > 0) rows.push_back(*run.at);
        }
        if (run.at < run.end && run.at->rowid == others) {
            // Held by several: the first cursor holding it is the newest segment.
            for (size_t i = 0; i < open.size(); ++i) {
                if (open[i].at->rowid != others) continue;
                if (open[i].at->instances > 0) rows.push_back(*open[i].at);
                break;
            }
            for (auto& cursor : open) {
                if (cursor.at->rowid == others) ++cursor.at;
            }
        }
        open.erase(std::remove_if(open.begin(), open.end(), [](const Cursor& c) { return c.at == c.end; }), open.end());
    }
    return true;
}

}  // namespace halvo
