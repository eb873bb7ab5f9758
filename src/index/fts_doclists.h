// A term's rows read straight from an FTS5 table's stored index ("<table>_data" and "<table>_idx"),
// rather than through FTS5's cursor, which costs far more per row: for each row holding the term,
// its rowid, its instances of the term and how far they reach into its columns.
//
// It reads SQLite's storage layout (FTS5 file format 4, full detail), so the caller checks the
// first rows it gives against FTS5's own walk and falls back to that walk when they differ. It sees
// only what is stored: changes this connection has not committed are not there, so use it only in a
// read transaction that holds none.
//
// Threads: one connection, on its thread; keep the connection open while this lives.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace halvo {

// One row of a term's doclist: its instances of the term, and the token count their reach into
// the row's columns shows it has at least (ColumnReach::tokens).
struct DoclistRow {
    int64_t rowid = 0;
    int64_t instances = 0;  // 0 in a segment's entry: the row was deleted there
    int64_t least_tokens = 0;
};

struct DoclistLeaf;

// Room a read works in; a caller that reads often keeps one so that the room is not asked of the
// allocator on every read.
struct DoclistBuffers {
    std::vector<DoclistRow> stored;    // each segment's entries for the term being read, newest first
    std::vector<size_t> segment_ends;  // where each segment's entries end in `stored`
    std::vector<unsigned char> positions;  // a position list that runs over pages
};

// What a read gives of each row: its presence only (instances 1, least_tokens 0), or all of it.
enum class DoclistRead { Rows, RowsAndInstances };

class FtsDoclists {
public:
    // `table`: an FTS5 table's name of letters, digits and '_'. Reads its format version and the list
    // of its segments; usable() is false when either is not as expected or cannot be read.
    // `buffers`: room to work in, which must outlive this; null: its own.
    FtsDoclists(sqlite3& db, std::string_view table, DoclistBuffers* buffers = nullptr);
    ~FtsDoclists();
    FtsDoclists(const FtsDoclists&) = delete;
    FtsDoclists& operator=(const FtsDoclists&) = delete;

    bool usable() const { return m_usable; }

    // The rows holding `term` (a token as the table's tokenizer gives it), in rowid order, into
    // `rows`: a row stored in several segments counts as the newest segment has it, and a row whose
    // newest entry is a deletion is left out. False when the stored pages do not read as expected
    // (then `rows` holds nothing to use).
    bool read_term(std::string_view term, DoclistRead what, std::vector<DoclistRow>& rows);

private:
    struct Segment {
        int64_t id = 0;
        int64_t first_page = 0;
        int64_t last_page = 0;
    };
    bool read_structure();
    // Appends the segment's entries for `key` to m_stored.
    bool read_segment(const Segment& segment, const std::string& key, DoclistRead what);
    // The page of `segment` where `key` can start; -1 when the lookup fails.
    int64_t start_page(const Segment& segment, const std::string& key);
    bool load_page(const Segment& segment, int64_t page, DoclistLeaf& leaf);

    sqlite3* m_db;
    bool m_usable = false;
    std::vector<Segment> m_segments;  // newest first
    sqlite3_stmt* m_page = nullptr;
    sqlite3_stmt* m_index = nullptr;
    const unsigned char* m_data = nullptr;  // the page last loaded, held by m_page
    size_t m_size = 0;
    DoclistBuffers m_own_buffers;
    DoclistBuffers* m_buffers;
};

}  // namespace halvo
