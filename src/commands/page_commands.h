// The page commands: `get_page`, `get_page_by_id`, `get_note_source`, `list_pages`,
// `list_pages_grouped` (reads of the index), and `create_source_note`.
#pragma once

#include <nlohmann/json.hpp>

#include "index/index_records.h"

namespace halvo {

class CommandTable;

// A block as a page list sends it: keys in field order.
nlohmann::ordered_json block_json(const BlockRecord& block);

void register_page_commands(CommandTable& table);

}  // namespace halvo
