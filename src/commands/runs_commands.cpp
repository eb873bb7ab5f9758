#include "commands/runs_commands.h"

#include "commands/command_table.h"
#include "core/text_trim.h"
#include "runs/run_completion.h"
#include "runs/run_text.h"
#include "runs/source_ref.h"
#include "sidecar/sidecar_supervisor.h"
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

// Pages abort before send_message has answered with the run id (runId null): nothing is sent then,
// and they abort again once the id is known. The request names the run, so a run beside it (a
// Telegram reply) goes on.
Result<nlohmann::ordered_json> abort_query(CommandInputs& in) {
    auto state = TRY(in.state<AppState>("state"));
    auto run_id = TRY(in.optional_string("runId"));
    if (!run_id) return nullptr;
    std::string trimmed(trim_white_space(*run_id));
    if (trimmed.empty()) return nullptr;
    nlohmann::ordered_json request = {{"runId", trimmed}, {"type", "abort"}};
    auto sent = send_sidecar_request(request.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    if (!sent.ok()) return Error(sent.error().message());
    drop_sidecar_run_text(trimmed);
    auto finished = finish_ai_run(*state, trimmed, std::nullopt, "aborted", std::string("User aborted request"), std::nullopt);
    if (!finished.ok()) return Error(finished.error().message());
    return nullptr;
}

}  // namespace

void register_runs_commands(CommandTable& table) {
    table.add("set_ai_run_source_refs", CommandRun::Call, set_ai_run_source_refs);
    table.add("abort_query", CommandRun::Call, abort_query);
}

}  // namespace halvo
