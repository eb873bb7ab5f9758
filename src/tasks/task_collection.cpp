#include "tasks/task_collection.h"

#include <algorithm>
#include <unordered_set>

#include "config/resolve_in_dir.h"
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
    auto statement = TRY(prepare_statement(db, "SELECT file_path,page_id,content_hash,synced_at FROM files"));
    while (TRY(statement.step())) {
        FileRecord record = TRY(file_record_from_row(statement));
        if (is_tasks_note_file(record.file_path, vault) && seen.insert(record.page_id).second)
            ids.push_back(record.page_id);
    }
    return ids;
}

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
        const std::string& due_a = a.effectiveDueDate ? *a.effectiveDueDate : "9999-99-99";
        const std::string& due_b = b.effectiveDueDate ? *b.effectiveDueDate : "9999-99-99";
        if (due_a != due_b) return due_a < due_b;
        const std::string& pa = a.priority ? *a.priority : "ZZ";
        const std::string& pb = b.priority ? *b.priority : "ZZ";
        return pa < pb;
    });
    return tasks;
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
