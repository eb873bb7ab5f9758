// The start of an AI run: one user message becomes a recorded run and one "query" request queued
// for the sidecar. The session is settled, the intent and its retrieval policy decide what context
// is gathered (task index, attachment excerpts, attached files) and how much history is sent; the
// run's row is written "running" before the request is handed over. The reply arrives later as
// sidecar events, which close the row.
//
// Lock order: the configuration is copied under its lock first; the database lock is then held
// from the session check to the hand-over of the request (which only queues a line). Any thread;
// two starts may overlap (the database lock serialises them).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "attachments/attachment_ref.h"
#include "config/halvo_config.h"
#include "core/result.h"
#include "runs/history_budget.h"

namespace halvo {

struct AppState;

struct RunStartRequest {
    std::string prompt;
    std::optional<std::string> user_prompt_override{};  // the user's own words when they differ
    std::optional<std::string> requested_session_id{};
    std::string provider_kind;
    std::optional<std::vector<AttachmentRef>> attachments{};  // none: the request carries null
    std::vector<HistoryTurn> history{};                       // oldest first
};

struct RunStarted {
    std::string halvo_session_id;
    std::string run_id;
};

// Starts the run. Errors are plain texts and leave no "running" row behind: the launch spec's,
// "database not initialized", the session lookup's, the task collection's, the retrieval's, the
// session and run writes', the source references' (the row is then closed "failed" with it), and
// the hand-over's ("sidecar not started"; the row is closed "failed" with it).
Result<RunStarted> start_ai_run(AppState& state, RunStartRequest request);

// The history of a chat message: the completed turns of the requested session (trimmed, not
// blank) when that session belongs to the same provider kind; empty otherwise. Blank prompts and
// replies are skipped; the texts are as stored. Takes and releases the database lock. Errors:
// "database not initialized", the database's text.
Result<std::vector<HistoryTurn>> load_chat_history(AppState& state, const std::optional<std::string>& requested_session_id,
                                                   std::string_view provider_kind);

// The "## Attached Files" block of the attachments in order.
std::string attached_files_block(const std::vector<AttachmentRef>& attachments);

}  // namespace halvo
