// An app state over a fresh index file, for tests that run jobs through the state and read the
// outcome back the way another process would.
#pragma once

#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "config/config_file.h"
#include "index/open_database.h"
#include "state/app_state.h"
#include "support/test_support.h"

namespace halvo::testing {

// Opens dir/index.db for the state (vault at dir/vault) and a second connection to it as `check`.
// Fails fatally when either will not open; call it under ASSERT_NO_FATAL_FAILURE outside SetUp.
inline void open_state_over_index(const TempDir& dir, std::shared_ptr<AppState>& state,
                                  std::optional<Database>& check) {
    auto opened = open_database(dir / "index.db", 8);
    ASSERT_OK(opened);
    HalvoConfig config = default_config();
    config.notesDir = (dir / "vault").string();
    state = std::make_shared<AppState>(dir / ".halvo.json", dir.path(), DbConnection(opened->release()), config);
    auto second = open_database(dir / "index.db", 8);
    ASSERT_OK(second);
    check.emplace(std::move(second).release_value());
}

}  // namespace halvo::testing
