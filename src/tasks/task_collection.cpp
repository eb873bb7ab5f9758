#include "tasks/task_collection.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <numeric>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>
#include <sqlite3.h>

#include "config/resolve_in_dir.h"
#include "core/utf8.h"
#include "index/embedding_store.h"
#include "index/sqlite_connection.h"
#include "notes/page_queries.h"
#include "sync/path_text.h"

namespace halvo {

namespace fs = std::filesystem;

namespace {

Result<std::vector<std::string>> task_page_ids(sqlite3& db, const fs::path& vault) {
    std::vector<std::string> ids;
    std::unordered_set<std::string> seen;
    for (const auto& page : TRY(list_pages_by_type(db, "tasks")))
        if (seen.insert(page.id).second) ids.push_back(page.id);
    // Only a path ending in "tasks.md" in some ASCII case can name the root task note; LIKE picks
    // those out (in the table's order) and the exact test decides.
    auto statement = TRY(prepare_statement(db, "SELECT file_path,page_id FROM files WHERE file_path LIKE '%tasks.md'"));
    while (TRY(statement.step())) {
        const std::string file_path = TRY(statement.text(0));
        if (!is_tasks_note_file(file_path, vault)) continue;
        std::string page_id = TRY(statement.text(1));
        if (seen.insert(page_id).second) ids.push_back(std::move(page_id));
    }
    return ids;
}

// The duplicate keys met so far, held as their hashes and the rows of their tasks: a task row
// costs no allocation of its own, and the set stays small. Open addressing; a key whose hash is
// already there is compared with the other task's key, read back from its row (which happens for
// real duplicates, and for hash collisions).
class DuplicateKeys {
public:
    explicit DuplicateKeys(sqlite3& db) : m_db(db) {}

    void reserve(size_t count) {
        m_keys.reserve(count);
        size_t slots = 1024;
        while (slots < count * 2) slots *= 2;
        if (slots > m_slots.size()) {
            m_slots.assign(slots, 0);
            rehash();
        }
    }

    // Whether `key`, the key of the task in block row `row`, was new (it is then kept).
    // Error: the database's, reading a row back.
    Result<bool> insert(std::string_view key, int64_t row) {
        const uint64_t hash = std::hash<std::string_view>{}(key);
        if ((m_keys.size() + 1) * 2 > m_slots.size()) grow();
        const size_t mask = m_slots.size() - 1;
        for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
            if (m_slots[slot] == 0) {
                m_keys.push_back({hash, row});
                m_slots[slot] = uint32_t(m_keys.size());
                return true;
            }
            const Key& other = m_keys[m_slots[slot] - 1];
            if (other.hash != hash) continue;
            const auto [id, content] = TRY(indexed_task_block(m_db, other.row));
            if (task_duplicate_key(content) == key) return false;
        }
    }

private:
    struct Key {
        uint64_t hash;
        int64_t row;
    };

    void grow() {
        m_slots.assign(std::max<size_t>(1024, m_slots.size() * 2), 0);
        rehash();
    }

    void rehash() {
        const size_t mask = m_slots.size() - 1;
        for (size_t i = 0; i < m_keys.size(); ++i) {
            size_t slot = m_keys[i].hash & mask;
            while (m_slots[slot] != 0) slot = (slot + 1) & mask;
            m_slots[slot] = uint32_t(i + 1);
        }
    }

    sqlite3& m_db;
    std::vector<Key> m_keys;
    std::vector<uint32_t> m_slots;  // index + 1 into m_keys; 0 is empty
};

}  // namespace

Result<std::vector<TaskItem>> collect_tasks(sqlite3& db, const fs::path& vault) {
    std::vector<TaskItem> tasks;
    std::unordered_set<std::string> keys;
    for (const auto& page_id : TRY(task_page_ids(db, vault))) {
        auto page = TRY(query_page_block(db, page_id));
        std::optional<std::string> title = page ? std::optional(page->content) : std::nullopt;
        for (const auto& block : TRY(blocks_of_page(db, page_id))) {
            if (block.block_type != "list-item") continue;
            auto task = parse_task_line(block.content);
            if (!task) continue;
            if (!keys.insert(task_duplicate_key(block.content)).second) continue;
            task->blockId = block.id;
            task->sourcePageId = page_id;
            task->sourcePageTitle = title;
            tasks.push_back(std::move(*task));
        }
    }
    std::stable_sort(tasks.begin(), tasks.end(), [](const TaskItem& a, const TaskItem& b) {
        return due_then_priority_before(a.effectiveDueDate, a.priority, b.effectiveDueDate, b.priority);
    });
    return tasks;
}

bool due_then_priority_before(const std::optional<std::string>& due_a, const std::optional<std::string>& priority_a,
                              const std::optional<std::string>& due_b, const std::optional<std::string>& priority_b) {
    const std::string_view date_a = due_a ? std::string_view(*due_a) : "9999-99-99";
    const std::string_view date_b = due_b ? std::string_view(*due_b) : "9999-99-99";
    if (date_a != date_b) return date_a < date_b;
    const std::string_view rank_a = priority_a ? std::string_view(*priority_a) : "ZZ";
    const std::string_view rank_b = priority_b ? std::string_view(*priority_b) : "ZZ";
    return rank_a < rank_b;
}

Result<IndexedTasks> collect_indexed_tasks(sqlite3& db, const fs::path& vault,
                                           const std::function<bool(std::string_view)>& mark,
                                           const std::function<bool(const IndexedTask&)>& keep) {
    IndexedTasks found;
    DuplicateKeys keys(db);
    // A page's rows were inserted together, so they lie in one run of rowids: its ends come from the
    // page index, and the table is read along the run rather than looked up row by row. The run is
    // filtered to the page's list items, so the rows are those of blocks_of_page whatever lies in
    // it, in the index's order (rowid order within a page). Its ORDER BY position is applied below,
    // on the page's tasks alone (positions are unique within a page; equal ones keep that order,
    // as SQLite's sort does).
    auto run_ends = TRY(prepare_statement(db, "SELECT (SELECT min(rowid) FROM blocks WHERE page_id=?1),"
                                              "(SELECT max(rowid) FROM blocks WHERE page_id=?1)"));
    auto blocks = TRY(prepare_statement(db, "SELECT rowid,position,content FROM blocks WHERE rowid BETWEEN ?2 AND ?3 "
                                            "AND +page_id=?1 AND block_type='list-item'"));
    struct PageRun {
        std::string page_id;
        int64_t first, last;
    };
    std::vector<PageRun> runs;
    uint64_t rows_in_runs = 0;
    for (auto& page_id : TRY(task_page_ids(db, vault))) {
        run_ends.reset();
        TRY(run_ends.bind(1, page_id));
        if (!TRY(run_ends.step()) || sqlite3_column_type(run_ends.handle(), 0) == SQLITE_NULL) continue;
        runs.push_back({std::move(page_id), TRY(run_ends.integer(0)), TRY(run_ends.integer(1))});
        rows_in_runs += uint64_t(runs.back().last - runs.back().first) + 1;
    }
    // Room for every row of the runs at once (bounded, in case a run is mostly other pages' rows):
    // growing these step by step cost more than reading the rows, in copies and fresh pages.
    const size_t room = size_t(std::min<uint64_t>(rows_in_runs, 1 << 20));
    found.kept.reserve(room);
    keys.reserve(room);
    // Where each of the page's tasks stands, its row, where its duplicate key lies in `page_keys`,
    // and which of `page_tasks` it is (0 when not kept, else index + 1).
    std::string page_keys;
    struct Place {
        int64_t position, row;
        size_t key_start, key_length;
        bool checked;
        size_t kept;
    };
    std::vector<Place> places;
    std::vector<IndexedTask> page_tasks;
    std::vector<size_t> order;
    for (const auto& [page_id, first, last] : runs) {
        blocks.reset();
        TRY(blocks.bind(1, page_id));
        TRY(blocks.bind(2, first));
        TRY(blocks.bind(3, last));
        places.clear();
        page_keys.clear();
        page_tasks.clear();
        while (TRY(blocks.step())) {
            sqlite3_stmt* row = blocks.handle();
            // Read in place; the copying read gives the error text when the content is not text.
            if (sqlite3_column_type(row, 2) != SQLITE_TEXT) return blocks.text(2).release_error();
            const std::string_view content(reinterpret_cast<const char*>(sqlite3_column_text(row, 2)),
                                           size_t(sqlite3_column_bytes(row, 2)));
            if (!is_valid_utf8(content)) return blocks.text(2).release_error();
            const size_t key_start = page_keys.size();
            auto facts = task_line_facts(content, page_keys);
            if (!facts) continue;
            const bool checked = facts->checked;
            IndexedTask task{sqlite3_column_int64(row, 0), std::move(*facts), mark && mark(content)};
            size_t kept = 0;
            if (!keep || keep(task)) {
                page_tasks.push_back(std::move(task));
                kept = page_tasks.size();
            }
            places.push_back({sqlite3_column_int64(row, 1), sqlite3_column_int64(row, 0), key_start,
                              page_keys.size() - key_start, checked, kept});
        }
        // The rows come in the order sync wrote them, which is position order.
        auto by_position = [&](size_t a, size_t b) { return places[a].position < places[b].position; };
        order.resize(places.size());
        std::iota(order.begin(), order.end(), size_t(0));
        if (!std::is_sorted(order.begin(), order.end(), by_position))
            std::stable_sort(order.begin(), order.end(), by_position);
        // The first task of each key counts; later ones are duplicates.
        for (size_t i : order) {
            const Place& place = places[i];
            if (!TRY(keys.insert(std::string_view(page_keys).substr(place.key_start, place.key_length), place.row)))
                continue;
            ++found.total;
            if (place.checked) ++found.checked;
            if (place.kept) found.kept.push_back(std::move(page_tasks[place.kept - 1]));
        }
    }
    return found;
}

Result<std::pair<std::string, std::string>> indexed_task_block(sqlite3& db, int64_t block_row) {
    auto statement = TRY(prepare_statement(db, "SELECT id,content FROM blocks WHERE rowid=?1"));
    TRY(statement.bind(1, block_row));
    if (!TRY(statement.step())) return Error(fmt::format("no block at row {}", block_row));
    return std::pair{TRY(statement.text(0)), TRY(statement.text(1))};
}

Result<std::vector<TaskItem>> load_vault_tasks(AppState& state) {
    const HalvoConfig config = TRY(state.copy_config());
    const fs::path vault = resolve_in_dir(config.notesDir, state.app_data_dir);
    return state.with_db([&](sqlite3& db) { return collect_tasks(db, vault); });
}

std::vector<TaskItem> due_tasks(std::vector<TaskItem> tasks, std::string_view today) {
    std::vector<TaskItem> out;
    for (auto& task : tasks)
        if (!task.checked && task.effectiveDueDate && *task.effectiveDueDate <= today) out.push_back(std::move(task));
    return out;
}

}  // namespace halvo
