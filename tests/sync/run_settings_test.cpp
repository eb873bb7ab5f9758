// A full run's connection settings: in force for the run, put back after it, and a connection's
// temporary tables never dropped for them.
#include <gtest/gtest.h>

#include "index/sqlite_connection.h"
#include "sync/run_settings.h"
#include "sync/sync_fixture.h"

namespace halvo::testing {
namespace {

class RunSettingsTest : public SyncFixture {
protected:
    int64_t pragma(const std::string& name) {
        auto query = prepare_statement(db(), "PRAGMA " + name);
        EXPECT_TRUE(query.ok() && query.value().step().ok());
        int64_t value = query.value().integer(0).value_or(-1);
        query.value().reset();
        return value;
    }
};

TEST_F(RunSettingsTest, HoldForTheRunAndArePutBackAfter) {
    struct Case {
        const char* name;
        bool temporary_table;
        int64_t temp_store_in_run;
    };
    for (const Case& c : {Case{"plain connection", false, RunSettings::k_memory},
                          Case{"connection with a temporary table", true, 0}}) {
        SCOPED_TRACE(c.name);
        if (c.temporary_table) ASSERT_TRUE(execute_statements(db(), "CREATE TEMP TABLE kept(x)").ok());
        const int64_t cache_before = pragma("cache_size");
        const int64_t temp_before = pragma("temp_store");
        {
            RunSettings settings(db());
            EXPECT_EQ(pragma("cache_size"), RunSettings::k_run_cache_kib);
            EXPECT_EQ(pragma("temp_store"), c.temp_store_in_run);
        }
        EXPECT_EQ(pragma("cache_size"), cache_before);
        EXPECT_EQ(pragma("temp_store"), temp_before);
        if (c.temporary_table) EXPECT_TRUE(execute_statements(db(), "INSERT INTO temp.kept VALUES (1)").ok());
    }
}

}  // namespace
}  // namespace halvo::testing
