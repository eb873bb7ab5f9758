/*
 * Turns a chat message into a recorded run and reads back earlier turns as history. start_ai_run
 * copies the configuration, finds the launch spec and resolves images before it enters with_db;
 * inside that one call it picks the session, derives the retrieval policy, gathers context, writes
 * the session and run rows and sends the request. Two prompts come out of this: the sidecar gets
 * the one without the attachment block, and the row stores the one with it. load_chat_history
 * returns those stored texts for completed runs.
 */
#include "run_start/run_start.h"

#include <fmt/format.h>

#include "acp_installer/launch_spec.h"
#include "config/resolve_in_dir.h"
#include "core/text_trim.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "dev_log/dev_log.h"
#include "index/sqlite_connection.h"
#include "index/statement_cache.h"
#include "provider_runtime/provider_descriptor.h"
#include "run_start/provider_images.h"
#include "run_start/run_request.h"
#include "runs/ai_run_records.h"
#include "runs/intent_resolution.h"
#include "runs/retrieval_policy.h"
#include "runs/run_helpers.h"
#include "runs/source_excerpts.h"
#include "runs/source_ref.h"
#include "runs/task_index_context.h"
#include "sidecar/sidecar_supervisor.h"
#include "state/app_state.h"

namespace halvo {

namespace fs = std::filesystem;

namespace {

// Rows still running or closed as failed are left out, so an unfinished run is not part of the
// history. Equal start times are ordered by run_id, which keeps the order the same from one call
// to the next.
constexpr std::string_view k_history_sql =
    "SELECT user_prompt, assistant_response FROM ai_runs WHERE halvo_session_id=?1 AND provider_kind=?2 AND "
    "status='completed' ORDER BY started_at ASC, run_id ASC";

bool blank(std::string_view text) { return trim_white_space(text).empty(); }

// An error value's outermost text, as the runs report it.
Error plain(const Error& error) { return Error(error.message()); }

std::string join_names(const std::vector<std::string_view>& names) {
    std::string out;
    for (auto name : names) {
        if (!out.empty()) out += ",";
        out += name;
    }
    return out;
}

// Only the contents are counted, not the roles. start_ai_run calls this before the budget and
// again after compression, so the log can show both sizes.
uint64_t history_chars(const std::vector<HistoryTurn>& history) {
    uint64_t total = 0;
    for (const auto& turn : history) total += utf8_char_count(turn.content);
    return total;
}

struct SessionChoice {
    std::string_view reason;
    // True also on a provider mismatch, where the session exists but is not used.
    bool existing_found = false;
    bool provider_match = false;
    std::string session_id;
    // Set only on a match, and even then absent if the stored session has none, so another
    // provider's session id is not carried into this run.
    std::optional<std::string> stored_provider_session_id;
};

// Decides between continuing the requested session and opening a new one. An id that is unknown,
// or that belongs to another provider kind, is not an error: the run goes on under a fresh id, and
// the reason text records why. The requested id must already be trimmed, since it is looked up as
// given.
Result<SessionChoice> choose_session(sqlite3& db, const std::string& requested, std::string_view provider_kind) {
    SessionChoice choice;
    choice.reason = "no_requested_session";
    if (!requested.empty()) {
        auto row = load_ai_session(db, requested);
        if (!row.ok()) return plain(row.error());
        if (!row.value()) {
            choice.reason = "requested_session_missing";
        } else if (row.value()->provider_kind != provider_kind) {
            choice.reason = "provider_mismatch";
            choice.existing_found = true;
        } else {
            choice.reason = "provider_match";
            choice.existing_found = choice.provider_match = true;
            choice.session_id = row.value()->halvo_session_id;
            choice.stored_provider_session_id = row.value()->provider_session_id;
        }
    }
    // A requested id that was not found is not reused; the caller learns the new one from
    // RunStarted.
    if (!choice.provider_match) choice.session_id = uuid_v4();
    return choice;
}

// Called before any context is gathered, so these lines are in the log even when a later step
// fails the start.
void log_decisions(const std::string& run_id, const RetrievalPolicy& policy) {
    std::string operation(run_operation_name(policy.operation));
    std::string tier(resolution_tier_name(policy.tier));
    std::string mode(retrieval_mode_name(policy.retrieval_mode));
    dev_log_write(LogLevel::Info, "orchestration", "intent_resolved",
                  {log_field("run_id", run_id), log_field("intent", operation),
                   log_field("confidence", intent_confidence_name(policy.confidence)), log_field("tier", tier),
                   log_field("reason", policy.reason), log_field("retrieval_policy", policy.policy_id),
                   log_field("task_query_kind", policy.operation == RunOperation::TaskQuery && policy.task_query_kind
                                                    ? task_query_kind_name(*policy.task_query_kind)
                                                    : std::string_view())});
    dev_log_write(LogLevel::Info, "orchestration", "domain_contract",
                  {log_field("run_id", run_id), log_field("operation", operation),
                   log_field("primary_domain", policy.primary_domain),
                   log_field_owned("secondary_domains", join_names(policy.secondary_domains)),
                   log_field_owned("forbidden_domains", join_names(policy.forbidden_domains)),
                   log_field("retrieval_mode", mode),
                   log_field("complexity_class", complexity_class_name(policy.complexity_class)),
                   log_field_bool("deterministic_exclusive", policy.deterministic_exclusive)});
    // Logged only for deterministic-exclusive policies; both tiers are the same value because
    // nothing was escalated.
    if (policy.deterministic_exclusive)
        dev_log_write(LogLevel::Info, "orchestration", "escalation",
                      {log_field("run_id", run_id), log_field("operation", operation), log_field("from_tier", tier),
                       log_field("to_tier", tier), log_field("escalated", "false"),
                       log_field("reason", "deterministic_exclusive_contract"), log_field("ambiguity_source", ""),
                       log_field("retrieval_expansion_reason", ""), log_field("confidence_drop_reason", "")});
    // These are the limits of the policy, not what was used; the amounts sent follow in
    // history_budget_applied and context_accounting.
    dev_log_write(LogLevel::Info, "orchestration", "context_budget",
                  {log_field("run_id", run_id), log_field("operation", operation), log_field("retrieval_mode", mode),
                   log_field_u64("history_max_turns", policy.history_max_turns),
                   log_field_u64("history_max_chars", policy.history_max_chars),
                   log_field_u64("retrieval_max_chars", policy.context_max_chars),
                   log_field_u64("max_tool_loops", policy.max_tool_loops),
                   log_field_u64("max_tool_result_chars", policy.max_tool_result_chars)});
}

}  // namespace

// An empty list still gives the heading on its own, so start_ai_run checks for attachments before
// calling this. Each entry opens with a blank line and ends without a line break, which leaves the
// separator after the block to the caller.
std::string attached_files_block(const std::vector<AttachmentRef>& attachments) {
    std::string out = "## Attached Files";
    for (const auto& a : attachments) {
        out += fmt::format("\n\n### {}\n- Type: {}\n- Saved at: {}\n", a.originalName, a.mimeType, a.relativePath);
        // Extracted text wins over the file type: a PDF with text gets a fenced block, and the
        // type notes below apply only when the text is absent or blank.
        if (a.extractedText && !blank(*a.extractedText)) {
            out += fmt::format("- Extracted text:\n```text\n{}\n```", trim_white_space(*a.extractedText));
        } else if (a.mimeType == "application/pdf") {
            out += "- Text extraction was unavailable. This PDF may be scanned or image-based.\n"
                   "- Use native PDF understanding if available; otherwise explain that extractable text was "
                   "unavailable.";
        } else if (a.mimeType.starts_with("image/")) {
            out += "- No text was extracted from this image.\n"
                   "- Use native image understanding if available; otherwise treat it as a referenced asset.";
        } else {
            out += "- No extracted text is available for this file. Treat it as a referenced asset.";
        }
    }
    return out;
}

Result<std::vector<HistoryTurn>> load_chat_history(AppState& state, const std::optional<std::string>& requested_session_id,
                                                   std::string_view provider_kind) {
    return state.with_db([&](sqlite3& db) -> Result<std::vector<HistoryTurn>> {
        std::string session_id;
        if (requested_session_id && !blank(*requested_session_id)) {
            auto row = load_ai_session(db, trim_white_space(*requested_session_id));
            if (!row.ok()) return plain(row.error());
            // A missing session and one of another provider kind both leave session_id empty, so
            // neither is reported as an error.
            if (row.value() && row.value()->provider_kind == provider_kind) session_id = row.value()->halvo_session_id;
        }
        // A new session has no completed runs yet; its id is made by the run start.
        if (session_id.empty()) return std::vector<HistoryTurn>();
        auto statement = prepare_cached(db, k_history_sql);
        if (!statement.ok()) return plain(statement.error());
        if (auto bound = (*statement)->bind_all({session_id, std::string(provider_kind)}); !bound.ok())
            return plain(bound.error());
        std::vector<HistoryTurn> history;
        // Each row gives up to two turns, the prompt before its reply. Three runs with prompts,
        // one of them without a reply, give five turns.
        while (true) {
            auto more = (*statement)->step();
            if (!more.ok()) return plain(more.error());
            if (!more.value()) break;
            auto prompt = (*statement)->optional_text(0);
            auto reply = (*statement)->optional_text(1);
            if (!prompt.ok()) return plain(prompt.error());
            if (!reply.ok()) return plain(reply.error());
            // The user_prompt column holds the effective prompt that start_ai_run stored, so this
            // turn can include the attachment block and the retrieved context as well as the
            // user's words.
            if (prompt.value() && !blank(*prompt.value())) history.push_back({"user", *prompt.value()});
            if (reply.value() && !blank(*reply.value())) history.push_back({"assistant", *reply.value()});
        }
        return history;
    });
}

// Works in two stages. A failure before with_db leaves no run row; inside it, a failure before the
// insert returns directly, and one after the insert goes through fail_row. A new step must follow
// whichever rule fits its place.
Result<RunStarted> start_ai_run(AppState& state, RunStartRequest request) {
    auto config_copy = state.copy_config();
    if (!config_copy.ok()) return plain(config_copy.error());
    const HalvoConfig config = std::move(config_copy).release_value();
    const fs::path vault = resolve_in_dir(config.notesDir, state.app_data_dir);
    const bool compact = config.ui.compactAssistantReplies;

    // Two texts are kept apart from here on: user_prompt, which is the override if that is not
    // blank, drives intent and retrieval, while request.prompt is what gets dispatched.
    std::string user_prompt = request.prompt;
    if (request.user_prompt_override && !blank(*request.user_prompt_override))
        user_prompt = std::string(trim_white_space(*request.user_prompt_override));

    auto found = find_provider_launch_spec(config.providers, state.app_data_dir, request.provider_kind);
    if (!found.ok()) return plain(found.error());
    const auto launch_spec = std::move(found).release_value();
    // White space around the id is removed, and a missing or blank id becomes empty, which
    // choose_session takes as no request.
    const std::string requested(request.requested_session_id ? trim_white_space(*request.requested_session_id)
                                                               : std::string_view());
    const std::string& provider = request.provider_kind;

    // Images are resolved before the run takes the database lock: waiting for the optimiser must
    // not hold up every other command.
    std::optional<std::vector<AttachmentRef>> attachments;
    // A missing list stays missing rather than becoming an empty one, because the request carries
    // null for it. request.attachments is moved from here, so only the resolved list may be used
    // below.
    if (request.attachments) {
        auto resolved = resolve_provider_images(state, vault, config.imageOptimization.enabled, provider,
                                                std::move(*request.attachments));
        if (!resolved.ok()) return plain(resolved.error());
        attachments = std::move(resolved).release_value();
    }

    return state.with_db([&](sqlite3& db) -> Result<RunStarted> {
        // Taken now because attachments are moved into the request at the end; a missing and an
        // empty list both count as 0.
        const size_t attachment_count = attachments ? attachments->size() : 0;

        SessionChoice session = TRY(choose_session(db, requested, provider));
        const std::string run_id = uuid_v4();
        const auto effective_provider_session =
            effective_provider_session_id(provider, session.session_id, session.stored_provider_session_id);
        // The id stored in the rows and the id sent to the sidecar may differ. The rows take
        // effective_provider_session, while the request takes only a stored id, and only when the
        // provider has a descriptor whose session kind is not HalvoManaged; otherwise it carries
        // null.
        std::optional<std::string> request_provider_session;
        if (const auto* descriptor = find_provider_descriptor(provider);
            descriptor && descriptor->sessionKind != ProviderSessionKind::HalvoManaged)
            request_provider_session = session.stored_provider_session_id;

        // The intent comes from user_prompt, not from request.prompt, together with whether files
        // are attached.
        const RetrievalPolicy policy = policy_for(resolve_intent(user_prompt, attachment_count > 0));
        log_decisions(run_id, policy);

        std::string task_block;
        if (policy.operation == RunOperation::TaskQuery) {
            auto block = build_task_index_context(db, vault, user_prompt,
                                                  policy.task_query_kind.value_or(TaskQueryKind::AllOpen));
            if (!block.ok()) return plain(block.error());
            task_block = std::move(block).release_value();
        }
        std::optional<RetrievedContext> retrieved;
        // For these two operations retrieved stays unset, so there are no source references to
        // store and the retrieved counts are logged as 0.
        if (policy.operation != RunOperation::ProvidedDocumentContext && policy.operation != RunOperation::SourceCapture) {
            auto found = apply_retrieval_policy(db, user_prompt, policy);
            if (!found.ok()) return plain(found.error());
            retrieved = std::move(found).release_value();
        }

        // The parts are views into task_block and retrieved, so neither may be changed or moved
        // before the loop below has copied them.
        std::vector<std::string_view> parts;
        if (!task_block.empty()) parts.push_back(task_block);
        if (retrieved && !retrieved->text.empty()) parts.push_back(retrieved->text);
        // Context goes in front of the message, each part followed by a blank line: a task block
        // "T", retrieved text "R" and the prompt "P" give "T\n\nR\n\nP". Without parts the prompt
        // is passed as it is.
        std::string dispatched;
        for (auto part : parts) {
            dispatched += part;
            dispatched += "\n\n";
        }
        dispatched += request.prompt;
        // The attachment block goes only into the text stored with the run; with a block "A" the
        // example above becomes "A\n\nT\n\nR\n\nP". The request carries the attachments as a list
        // of their own.
        std::string effective_prompt = dispatched;
        if (attachments && !attachments->empty()) {
            effective_prompt = attached_files_block(*attachments);
            if (!dispatched.empty()) effective_prompt += "\n\n" + dispatched;
        }

        // The session is written before the run that names it; for a new session this is what
        // creates its row.
        if (auto upserted = upsert_ai_session(db, session.session_id, provider, effective_provider_session); !upserted.ok())
            return plain(upserted.error());
        {
            // The enclosing block ends the insert statement's life before the later writes.
            auto insert = prepare_statement(db,
                                            "INSERT INTO ai_runs (run_id, halvo_session_id, provider_kind, "
                                            "provider_session_id, status, user_prompt) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
            if (!insert.ok()) return plain(insert.error());
            auto bound = insert->bind_all({run_id, session.session_id, provider, text_or_null(effective_provider_session),
                                           std::string(k_run_running), effective_prompt});
            if (!bound.ok()) return plain(bound.error());
            if (auto ran = insert->run(); !ran.ok()) return plain(ran.error());
        }
        // From here a failure must not leave the row "running": nothing would ever close it.
        auto fail_row = [&](const Error& error) -> Error {
            auto closed = update_ai_run_row(db, run_id, effective_provider_session, k_run_failed, error.message(), std::nullopt);
            return closed.ok() ? plain(error) : plain(closed.error());
        };
        // Counted before normalize_source_refs, so the log shows the number of references
        // retrieved.
        const size_t source_ref_count = retrieved ? retrieved->source_refs.size() : 0;
        if (retrieved && !retrieved->source_refs.empty()) {
            auto json = write_source_ref_json(normalize_source_refs(retrieved->source_refs));
            if (!json.ok()) return fail_row(json.error());
            if (auto stored = store_ai_run_source_refs(db, run_id, json.value()); !stored.ok())
                return fail_row(stored.error());
        }

        // Measured here because the budget step moves the history out of the request.
        const uint64_t original_turns = request.history.size();
        const uint64_t original_chars = history_chars(request.history);
        // The budget is applied to the full texts and compression comes after it, so shortened
        // replies do not make room for more turns.
        auto history = apply_history_budget(std::move(request.history), policy.history_max_turns, policy.history_max_chars);
        if (compact) history = compress_history_replies(std::move(history));
        const uint64_t sent_chars = history_chars(history);
        uint64_t user_turns = 0;
        // The comparison adds 1 or 0. Any role other than "user" ends up in the logged assistant
        // count, which is the remainder.
        for (const auto& turn : history) user_turns += turn.role == "user";

        const std::string operation(run_operation_name(policy.operation));
        const std::string tier(resolution_tier_name(policy.tier));
        const uint64_t user_prompt_chars = utf8_char_count(user_prompt);
        const uint64_t retrieved_chars = retrieved ? utf8_char_count(retrieved->text) : 0;
        dev_log_write(LogLevel::Info, "ai", "session_resolved",
                      {log_field("run_id", run_id), log_field_bool("requested_session_present", !requested.empty()),
                       log_field("requested_session_id", requested),
                       log_field_bool("existing_session_found", session.existing_found),
                       log_field_bool("provider_match", session.provider_match),
                       log_field_bool("restored", session.provider_match), log_field("reason", session.reason),
                       log_field("effective_session_id", session.session_id), log_field("provider", provider)});
        dev_log_write(LogLevel::Info, "ai", "history_budget_applied",
                      {log_field("run_id", run_id), log_field("operation", operation),
                       log_field_u64("original_turns", original_turns), log_field_u64("selected_turns", history.size()),
                       log_field_u64("original_chars", original_chars), log_field_u64("selected_chars", sent_chars),
                       log_field_u64("max_turns", policy.history_max_turns),
                       log_field_u64("max_chars", policy.history_max_chars)});
        dev_log_write(LogLevel::Info, "ai", "history_loaded",
                      {log_field("run_id", run_id), log_field("session_id", session.session_id),
                       log_field("provider", provider), log_field_u64("turns", history.size()),
                       log_field_u64("user_turns", user_turns), log_field_u64("assistant_turns", history.size() - user_turns),
                       log_field_u64("chars", sent_chars), log_field_bool("compact_assistant_replies", compact)});
        // has_retrieved_context is also true when only a task block was gathered, because parts
        // holds both kinds.
        dev_log_write(LogLevel::Info, "ai", "dispatch_start",
                      {log_field("run_id", run_id), log_field("session_id", session.session_id),
                       log_field("provider", provider), log_field("operation", operation), log_field("tier", tier),
                       log_field_u64("attachments", attachment_count), log_field_u64("history_turns", history.size()),
                       log_field_bool("has_retrieved_context", !parts.empty())});
        // The sizes have to be read before the query is filled, since dispatched, history and
        // attachments are moved into it.
        dev_log_write(LogLevel::Info, "ai", "dispatch_payload",
                      {log_field("run_id", run_id), log_field("session_id", session.session_id),
                       log_field_u64("user_prompt_chars", user_prompt_chars),
                       log_field_u64("retrieved_context_chars", retrieved_chars),
                       log_field_u64("dispatched_prompt_chars", utf8_char_count(dispatched)),
                       log_field_u64("effective_prompt_chars", utf8_char_count(effective_prompt)),
                       log_field_u64("history_turns", history.size()), log_field_u64("history_chars", sent_chars),
                       log_field_u64("attachments", attachment_count), log_field_u64("source_refs", source_ref_count)});
        dev_log_write(LogLevel::Info, "ai", "context_accounting",
                      {log_field("run_id", run_id), log_field("operation", operation), log_field("tier", tier),
                       log_field_u64("user_prompt_chars", user_prompt_chars),
                       log_field_u64("deterministic_context_chars", utf8_char_count(task_block)),
                       log_field_u64("retrieval_chars", retrieved_chars), log_field_u64("history_chars", sent_chars),
                       log_field_u64("effective_prompt_chars", utf8_char_count(effective_prompt)),
                       log_field_u64("source_refs", source_ref_count)});

        QueryRequestInput query;
        query.prompt = std::move(dispatched);
        query.user_prompt = user_prompt;
        query.halvo_session_id = session.session_id;
        query.run_id = run_id;
        query.provider = provider;
        query.provider_session_id = request_provider_session;
        query.notes_dir = vault.string();
        query.provider_config = launch_spec;
        query.history = std::move(history);
        query.attachments = std::move(attachments);
        query.compact_assistant_replies = compact;
        query.policy = policy;
        // Sending comes last, after the run row and its source references are stored, so an event
        // that comes back can find its run in the database.
        auto sent = send_sidecar_request(request_text(build_query_request(query)));
        if (!sent.ok()) {
            dev_log_write(LogLevel::Error, "ai", "dispatch_failed",
                          {log_field("run_id", run_id), log_field("provider", provider), log_error_field(sent.error())});
            return fail_row(sent.error());
        }
        dev_log_write(LogLevel::Info, "ai", "dispatch_sent", {log_field("run_id", run_id), log_field("provider", provider)});
        // Success means that the request was handed over, not that the run has ended; the row is
        // still "running" as this call leaves it.
        return RunStarted{session.session_id, run_id};
    });
}

}  // namespace halvo
