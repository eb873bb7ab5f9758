// A matching row's bm25 inputs read in bulk inside an FTS5 auxiliary function, rather than by one
// FTS5 call per instance or one lookup per row: a phrase's instance count from its position list,
// and the row's token count from the table's "_docsize" table read in rowid order. Both read
// SQLite's storage layout, so both are checked against FTS5's own calls on the first rows, and once
// the two ever differ the own calls are used for good.
//
// Threads: used inside one statement's auxiliary function calls, on the connection's thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;
struct Fts5ExtensionApi;
struct Fts5Context;

namespace halvo {

// A name of letters, digits and '_' only, which can be quoted into a statement as it is.
bool is_plain_name(std::string_view name);

// The instances in the bytes [at, end) of a phrase's position list as FTS5 stores it: a varint
// each, where a lone 1 opens a column and is followed by the column's number.
int64_t position_list_instances(const unsigned char* at, const unsigned char* end);

// The sum of the varints in [at, end), a row's "sz" in an FTS5 table's "_docsize" table: its
// token count over all columns.
int64_t row_size_tokens(const unsigned char* at, const unsigned char* end);

// How far a row's instances reach into each of its first columns: one past the last offset seen in
// column c, which the column's token count is at least. Columns beyond these are left out, which
// only lowers the sum.
struct ColumnReach {
    static constexpr int k_columns = 8;
    std::array<int64_t, k_columns> ends{};

    void note(int column, int64_t offset) {
        if (column >= 0 && column < k_columns && offset + 1 > ends[size_t(column)]) ends[size_t(column)] = offset + 1;
    }
    // A lower bound on the row's token count over all columns.
    int64_t tokens() const;
    bool operator==(const ColumnReach&) const = default;
};

// The instances in the bytes [at, end) of a phrase's position list that follow one instance at
// (`column`, `offset`), as the list's iterator leaves it after its first read; `reach` is raised to
// cover that instance and these.
int64_t position_list_reach(const unsigned char* at, const unsigned char* end, int column, int64_t offset,
                            ColumnReach& reach);

// A whole position list's instances, and the least token count of a row holding them: the sum
// over its first ColumnReach::k_columns columns of one past the last offset in each.
struct PositionListSummary {
    int64_t instances = 0;
    int64_t least_tokens = 0;
};
PositionListSummary summarize_position_list(const unsigned char* at, const unsigned char* end);

// The checks of one statement's position lists.
struct PositionListCheck {
    int64_t checked_instances = 0;  // counted both ways so far
    bool lists_differ = false;
};

// The current row's instances of `phrase` into `count`: the rest of its position list counted from
// the bytes after the iterator's first read; while `check` is young, and for good once the counts
// (or reaches) ever differ, stepped through with the iterator instead. `reach`, when given, is
// raised to cover the phrase's instances. Returns SQLite's result code.
int count_phrase_instances(const Fts5ExtensionApi* api, Fts5Context* fts, int phrase, PositionListCheck& check,
                           int64_t& count, ColumnReach* reach = nullptr);

// Each row's token count over all columns, as xColumnSize(fts, -1) gives it, read by one cursor
// over "<table>_docsize" that steps forward as the rows come (and seeks when they jump far or go
// back). The first rows are also looked up with xColumnSize and compared.
class FtsRowSizes {
public:
    // `table`: the FTS5 table's name; one that is not letters, digits and '_' only, or whose
    // "_docsize" table cannot be read, leaves every row to xColumnSize. Keep `db` open while this lives.
    FtsRowSizes(sqlite3& db, std::string_view table);
    ~FtsRowSizes();
    FtsRowSizes(const FtsRowSizes&) = delete;
    FtsRowSizes& operator=(const FtsRowSizes&) = delete;

    // The current row's token count into `tokens`. Returns SQLite's result code.
    int row_tokens(const Fts5ExtensionApi* api, Fts5Context* fts, int64_t& tokens);

    // The size "_docsize" holds for `rowid`, unchecked; -1 when it holds none or cannot be read.
    int64_t read(int64_t rowid);

    // The first rows agreed with the lookups and none has differed since.
    bool trusted() const;

private:
    bool step();
    void stop_reading();

    sqlite3_stmt* m_statement = nullptr;
    bool m_positioned = false;  // the cursor is on row m_id
    int64_t m_id = 0;
    int64_t m_tokens = 0;
    int64_t m_checked_rows = 0;
    bool m_sizes_differ = false;
};

// The current row's token count into `tokens`: through `sizes` when given, else xColumnSize alone.
// Returns SQLite's result code.
int row_token_count(const Fts5ExtensionApi* api, Fts5Context* fts, FtsRowSizes* sizes, int64_t& tokens);

}  // namespace halvo
