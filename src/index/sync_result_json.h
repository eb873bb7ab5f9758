// The JSON form of SyncResult, as command replies send it.
#pragma once

#include <nlohmann/json.hpp>

#include "index/index_records.h"

namespace halvo {

// Keys in this order: added, updated, removed, errors (objects {file_path, error}), duration_ms.
// Written compactly by the caller (dump_compact).
nlohmann::ordered_json to_json(const SyncResult& result);

}  // namespace halvo
