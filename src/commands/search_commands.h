// The note search commands: `search` (full text, fused with page vectors when an embedding
// endpoint is configured) and `fill_embeddings` (vectors for every page that has none).
#pragma once

#include <cstdint>
#include <optional>

#include "core/result.h"
#include "index/search_index.h"

namespace halvo {

class CommandInputs;
class CommandTable;

struct SearchArguments {
    std::string query;
    std::optional<int64_t> limit;
    std::optional<SearchMode> mode;
};

// Reads `query` (required text), `limit` (optional non-negative integer) and `mode` (optional:
// "auto", "fts" or "hybrid"), null counting as absent. Errors: the shell's argument error naming
// the key, for example "invalid args `limit` for command `search`: invalid value: integer `-1`,
// expected usize".
Result<SearchArguments> read_search_arguments(CommandInputs& inputs);

// Both run as tasks: they may wait on the embedding service.
void register_search_commands(CommandTable& table);

}  // namespace halvo
