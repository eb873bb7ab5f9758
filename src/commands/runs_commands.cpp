#include "commands/runs_commands.h"

#include "commands/command_table.h"
#include "runs/source_ref.h"
#include "state/app_state.h"

namespace halvo {

namespace {

// The JSON text is made before the database lock is taken, which is held for the UPDATE alone.
Result<nlohmann::ordered_json> set_ai_run_source_refs(CommandInputs& in) {
    auto state = TRY(in.state<AppState>("state"));
    auto input = TRY(in.record<SetAiRunSourceRefsInput>("input", set_ai_run_source_refs_input_from_json));
    auto refs = normalize_source_refs(std::move(input.sourceRefs));
    std::optional<std::string> json;
    if (!refs.empty()) {
        auto written = write_source_ref_json(refs);
        if (!written.ok()) return Error(written.error().message());
        json = std::move(written).release_value();
    }
    auto stored = state->with_db([&](sqlite3& db) { return store_ai_run_source_refs(db, input.runId, json); });
    if (!stored.ok()) return Error(stored.error().message());
    return nullptr;
}

}  // namespace

void register_runs_commands(CommandTable& table) {
    table.add("set_ai_run_source_refs", CommandRun::Call, set_ai_run_source_refs);
}

}  // namespace halvo
