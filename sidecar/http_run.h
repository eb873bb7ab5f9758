// A "query" carried out against an HTTP provider: the prompt, history and attachments turned into
// the provider's conversation, the vault tools offered within the run's limits, the reply streamed
// as "agent_message" lines, and one closing line ("done", "error" or "auth_required"). The sizes,
// tool calls and time of the run are limited as run_limits.h says.
#pragma once

#include <string>
#include <vector>

#include "http/http_client.h"
#include "provider_endpoints.h"
#include "query_request.h"
#include "run_registry.h"

namespace halvo::sidecar {

// Runs the query to its end on the calling thread. Writes only through `run`, so nothing more
// reaches standard output once the run is aborted. Never throws.
void run_http_query(const HttpClient& client, const QueryRequest& query, const HttpKind& kind, RunHandle& run);

// Part of the user's turn that lists the attached files ("## Attached Files" and one section per
// file), or empty when there are none.
std::string attached_files_block(const std::vector<Attachment>& attachments);

// `text` with every occurrence of each secret replaced by "[redacted]".
std::string redact_secrets(std::string text, const std::vector<std::string>& secrets);

}  // namespace halvo::sidecar
