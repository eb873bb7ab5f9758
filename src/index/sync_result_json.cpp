/*
 * Turns a sync result into JSON whose keys come out in the order they are assigned here; `errors`
 * starts as an explicit array, so a run without errors gives [] and not null.
 */
#include "index/sync_result_json.h"

namespace halvo {

nlohmann::ordered_json to_json(const SyncResult& result) {
    auto errors = nlohmann::ordered_json::array();
    for (const auto& error : result.errors) {
        nlohmann::ordered_json item;
        item["file_path"] = error.file_path;
        item["error"] = error.error;
        errors.push_back(std::move(item));
    }
    nlohmann::ordered_json out;
    out["added"] = result.added;
    out["updated"] = result.updated;
    out["removed"] = result.removed;
    out["errors"] = std::move(errors);
    out["duration_ms"] = result.duration_ms;
    return out;
}

}  // namespace halvo
