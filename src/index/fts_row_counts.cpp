/*
 * Counts a phrase's instances and a row's tokens from the bytes FTS5 stores, checking both against
 * FTS5's own API on the first rows. For instances, the rest of the position list is decoded after
 * xPhraseFirst and compared with xPhraseNext, with progress kept in the caller's
 * PositionListCheck. For tokens, FtsRowSizes moves one statement through "_docsize" and compares
 * with xColumnSize. Until enough has agreed, and after a difference, the API's answer is the one
 * returned.
 */
#include "index/fts_row_counts.h"

#include <algorithm>
#include <string>

#include <sqlite3.h>

namespace halvo {

namespace {

// Counted both ways on a statement's first rows until this many instances agree.
constexpr int64_t k_checked_instances = 256;
// Token counts read from "_docsize" are compared with the lookup on this many first rows.
constexpr int64_t k_checked_rows = 16;
// A row this far ahead of the cursor or less is reached by stepping; farther, by a seek.
constexpr int64_t k_step_limit = 8;

// One varint as SQLite writes them: 7 bits a byte, high bit set on all but the last, the ninth
// byte whole.
uint64_t read_varint(const unsigned char*& at, const unsigned char* end) {
    // Bytes 0x81 0x00 give 1, then (1 << 7) | 0 = 128. Input that ends early is not reported: the
    // bits read so far are returned, and 0 with `at` unmoved when nothing is left.
    uint64_t value = 0;
    for (int byte = 0; at < end; ++byte) {
        if (byte == 8) return (value << 8) | *at++;
        const unsigned char c = *at++;
        value = (value << 7) | (c & 0x7F);
        if (!(c & 0x80)) break;
    }
    return value;
}

}  // namespace

bool is_plain_name(std::string_view name) {
    // The name is pasted into SQL between double quotes, since a table name cannot be a bound
    // parameter; this character set leaves no way to close the quotes.
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    });
}

int64_t ColumnReach::tokens() const {
    int64_t total = 0;
    for (int64_t end : ends) total += end;
    return total;
}

int64_t position_list_reach(const unsigned char* at, const unsigned char* end, int column, int64_t offset,
                            ColumnReach& reach) {
    // The caller has already taken the first instance off the list, so it is noted here but left
    // out of the returned count.
    reach.note(column, offset);
    int64_t count = 0;
    while (at < end) {
        uint64_t value = read_varint(at, end);
        // Offsets are stored as a difference plus 2, which leaves 1 free to announce a column
        // number. Offsets restart at 0 in the new column, so its first value less 2 is the offset
        // itself.
        if (value == 1) {
            column = static_cast<int>(read_varint(at, end));
            offset = 0;
            if (at >= end) break;
            value = read_varint(at, end);
        }
        offset += static_cast<int64_t>(value) - 2;
        ++count;
        reach.note(column, offset);
    }
    return count;
}

// Offsets rise within a column and each column comes once, so a column's last offset is its reach.
PositionListSummary summarize_position_list(const unsigned char* at, const unsigned char* end) {
    // Bytes 02 05 01 01 04: offsets 0 and 3 in column 0 reach 4 tokens, then column 1 has offset 2
    // and reaches 3, giving 3 instances and least_tokens 7.
    PositionListSummary summary;
    int64_t column = 0;
    int64_t offset = -1;  // none yet in this column
    const auto close_column = [&] {
        if (offset >= 0 && column < ColumnReach::k_columns) summary.least_tokens += offset + 1;
    };
    while (at < end) {
        // Single-byte values skip the varint call; both branches do the same sum. Starting from -1
        // and taking off 1 rather than 2 makes a column's first offset value - 2.
        if (*at < 0x80) {
            const unsigned value = *at++;
            if (value == 1) {
                close_column();
                column = static_cast<int64_t>(read_varint(at, end));
                offset = -1;
                continue;
            }
            offset += value - (offset < 0 ? 1 : 2);
        } else {
            const int64_t value = static_cast<int64_t>(read_varint(at, end));
            offset += value - (offset < 0 ? 1 : 2);
        }
        ++summary.instances;
    }
    close_column();
    return summary;
}

int64_t position_list_instances(const unsigned char* at, const unsigned char* end) {
    int64_t count = 0;
    while (at < end) {
        // Varints are skipped undecoded: each one counts as an instance, except a 0x01 marker,
        // which is passed over together with the column number after it.
        const bool column = *at == 0x01;
        if (column) ++at;
        while (at < end && (*at & 0x80)) ++at;
        ++at;
        if (!column) ++count;
    }
    return count;
}

int64_t row_size_tokens(const unsigned char* at, const unsigned char* end) {
    int64_t total = 0;
    while (at < end) total += static_cast<int64_t>(read_varint(at, end));
    return total;
}

int count_phrase_instances(const Fts5ExtensionApi* api, Fts5Context* fts, int phrase, PositionListCheck& check,
                           int64_t& count, ColumnReach* reach) {
    Fts5PhraseIter iterator;
    int column = 0, offset = 0;
    const int rc = api->xPhraseFirst(fts, phrase, &iterator, &column, &offset);
    // A negative column with SQLITE_OK means the phrase has no instance in this row.
    if (rc != SQLITE_OK || column < 0) {
        count = 0;
        return rc;
    }
    // Reading the rest of the list here skips a call per instance.
    ColumnReach read_reach = reach ? *reach : ColumnReach{};
    // This has to come before the stepping below, because xPhraseNext moves the iterator whose `a`
    // and `b` bound the undecoded bytes.
    count = 1 + (reach ? position_list_reach(iterator.a, iterator.b, column, offset, read_reach)
                       : position_list_instances(iterator.a, iterator.b));
    // With 100 instances a row, the first three rows are counted both ways (0, 100 and 200 checked
    // so far) and the fourth returns here. Once lists_differ is set, every row goes on to the
    // stepping.
    if (!check.lists_differ && check.checked_instances >= k_checked_instances) {
        if (reach) *reach = read_reach;
        return SQLITE_OK;
    }
    int64_t stepped = 0;
    // Starts from the caller's reach, as read_reach did, so that the two can be compared and reach
    // noted earlier is kept.
    ColumnReach stepped_reach = reach ? *reach : ColumnReach{};
    while (column >= 0) {
        ++stepped;
        stepped_reach.note(column, offset);
        api->xPhraseNext(fts, &iterator, &column, &offset);
    }
    if (stepped != count || (reach && !(stepped_reach == read_reach))) check.lists_differ = true;
    check.checked_instances += stepped;
    count = stepped;
    if (reach) *reach = stepped_reach;
    return SQLITE_OK;
}

FtsRowSizes::FtsRowSizes(sqlite3& db, std::string_view table) {
    if (!is_plain_name(table)) return;
    const std::string sql = "SELECT id, sz FROM \"" + std::string(table) + "_docsize\" WHERE id>=?1 ORDER BY id";
    if (sqlite3_prepare_v2(&db, sql.c_str(), -1, &m_statement, nullptr) != SQLITE_OK) stop_reading();
}

FtsRowSizes::~FtsRowSizes() { sqlite3_finalize(m_statement); }

void FtsRowSizes::stop_reading() {
    sqlite3_finalize(m_statement);
    m_statement = nullptr;
    m_positioned = false;
}

bool FtsRowSizes::step() {
    const int rc = sqlite3_step(m_statement);
    if (rc == SQLITE_ROW) {
        m_id = sqlite3_column_int64(m_statement, 0);
        const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(m_statement, 1));
        m_tokens = row_size_tokens(blob, blob + sqlite3_column_bytes(m_statement, 1));
        m_positioned = true;
        return true;
    }
    m_positioned = false;
    // Running off the end keeps the statement, which a later seek can reset; any other result
    // closes it, and read() then gives -1 from there on.
    if (rc != SQLITE_DONE) stop_reading();
    return false;
}

int64_t FtsRowSizes::read(int64_t rowid) {
    if (!m_statement) return -1;
    // From id 100, rowid 108 is reached by stepping, while 109 or anything below 100 costs a new
    // seek. The reset must precede the bind, as SQLite refuses to bind on a statement that is
    // still running.
    if (!m_positioned || m_id > rowid || rowid - m_id > k_step_limit) {
        sqlite3_reset(m_statement);
        if (sqlite3_bind_int64(m_statement, 1, rowid) != SQLITE_OK) {
            stop_reading();
            return -1;
        }
        if (!step()) return -1;
    }
    while (m_id < rowid) {
        if (!step()) return -1;
    }
    // The cursor may have stopped past a rowid that has no entry. It stays there, so a later call
    // for that higher rowid is answered without another step.
    return m_id == rowid ? m_tokens : -1;
}

bool FtsRowSizes::trusted() const { return m_statement && !m_sizes_differ && m_checked_rows >= k_checked_rows; }

int FtsRowSizes::row_tokens(const Fts5ExtensionApi* api, Fts5Context* fts, int64_t& tokens) {
    tokens = m_sizes_differ ? -1 : read(api->xRowid(fts));
    // A row missing from "_docsize" gives -1 and falls through to the lookup even after the checks
    // are done, and does not count as checked.
    if (tokens >= 0 && m_checked_rows >= k_checked_rows) return SQLITE_OK;
    int looked_up = 0;
    const int rc = api->xColumnSize(fts, -1, &looked_up);
    if (rc == SQLITE_OK && tokens >= 0) {
        ++m_checked_rows;
        if (tokens != looked_up) m_sizes_differ = true;
    }
    // The looked-up count wins even when both agree, so a wrong stored size never reaches the
    // caller during the checks.
    tokens = looked_up;
    return rc;
}

int row_token_count(const Fts5ExtensionApi* api, Fts5Context* fts, FtsRowSizes* sizes, int64_t& tokens) {
    if (sizes) return sizes->row_tokens(api, fts, tokens);
    int looked_up = 0;
    const int rc = api->xColumnSize(fts, -1, &looked_up);
    tokens = looked_up;
    return rc;
}

}  // namespace halvo
