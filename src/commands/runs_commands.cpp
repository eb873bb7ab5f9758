#include "commands/runs_commands.h"

#include <fmt/format.h>

#include "analytics/analytics.h"
#include "attachments/attachment_ref.h"
#include "commands/command_table.h"
#include "config/config_json.h"
#include "run_start/provider_runtime_states.h"
#include "run_start/run_start.h"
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

// The history is read under its own short database lock; the run start takes the lock again and
// settles the session anew from the id the page sent.
Result<nlohmann::ordered_json> send_message(CommandInputs& in) {
    auto state = TRY(in.state<AppState>("state"));
    RunStartRequest request;
    request.prompt = TRY(in.string("prompt"));
    request.requested_session_id = TRY(in.optional_string("halvoSessionId"));
    request.provider_kind = TRY(in.optional_string("provider")).value_or(std::string());
    if (auto node = TRY(in.optional_json("attachments"))) {
        auto refs = attachment_refs_from_value(without_positions(*node));
        if (!refs.ok())
            return Error(fmt::format("invalid args `attachments` for command `{}`: {}", in.command(),
                                     refs.error().to_string()));
        request.attachments = std::move(refs).release_value();
    }
    auto history = load_chat_history(*state, request.requested_session_id, request.provider_kind);
    if (!history.ok()) return Error(history.error().message());
    request.history = std::move(history).release_value();
    const std::string provider_kind = request.provider_kind;
    auto started = start_ai_run(*state, std::move(request));
    if (!started.ok()) return Error(started.error().message());
    (void)record_analytics_event(in.app(), "ai_run_started", nlohmann::json{{"provider_kind", provider_kind}});
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    reply["halvoSessionId"] = started.value().halvo_session_id;
    reply["runId"] = started.value().run_id;
    return reply;
}

Result<nlohmann::ordered_json> describe_provider_runtime_states_command(CommandInputs& in) {
    auto state = TRY(in.state<AppState>("state"));
    auto configs = TRY(in.record<std::vector<ProviderConfig>>(
        "providerConfigs", [](const JsonNode& node) { return provider_configs_from_json(node.to_json()); }));
    auto origin = TRY(in.optional_string("origin"));
    auto sent = describe_provider_runtime_states(state->app_data_dir, configs, origin);
    if (!sent.ok()) return Error(sent.error().message());
    return nullptr;
}

}  // namespace

void register_runs_commands(CommandTable& table) {
    table.add("send_message", CommandRun::Call, send_message);
    table.add("describe_provider_runtime_states", CommandRun::Call, describe_provider_runtime_states_command);
    table.add("set_ai_run_source_refs", CommandRun::Call, set_ai_run_source_refs);
    table.add("abort_query", CommandRun::Call, abort_query);
}

}  // namespace halvo
