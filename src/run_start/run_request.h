// The "query" request that hands one AI run to the sidecar, and the objects it is made of (the
// provider configuration, the history, the attachments), which other sidecar requests share.
//
// Every object is a map: members are written in ascending byte order of their keys, compactly,
// with absent values as null and no key left out. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "attachments/attachment_ref.h"
#include "config/halvo_config.h"
#include "runs/history_budget.h"
#include "runs/retrieval_policy.h"

namespace halvo {

// The 19 members of a provider configuration (launch spec), credentials included: never log it.
nlohmann::json write_provider_config_json(const ProviderConfig& config);

// [{"content":…,"role":…}, …] in history order.
nlohmann::json write_history_json(const std::vector<HistoryTurn>& history);

// The 15 members of each attachment; `resolvedProviderImage` is its 12-member object or null.
nlohmann::json write_attachments_json(const std::vector<AttachmentRef>& attachments);

// What a run decided, as the request carries it.
struct QueryRequestInput {
    std::string prompt;       // the dispatched prompt
    std::string user_prompt;
    std::string halvo_session_id;
    std::string run_id;
    std::string provider;
    std::optional<std::string> provider_session_id;
    std::string notes_dir;  // the vault folder's path text
    std::optional<ProviderConfig> provider_config;
    std::vector<HistoryTurn> history;
    std::optional<std::vector<AttachmentRef>> attachments;
    bool compact_assistant_replies = false;
    RetrievalPolicy policy;  // carries the intent's operation, reason, confidence, tier and task kind
};

// The request object: 13 members, `orchestration` with 16.
nlohmann::json build_query_request(const QueryRequestInput& input);

// Compact text; bytes that are not valid UTF-8 become U+FFFD.
std::string request_text(const nlohmann::json& request);

}  // namespace halvo
