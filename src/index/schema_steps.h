// The schema ladder of the index database: what each version from 1 to 11 adds.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace halvo {

constexpr uint32_t k_latest_schema_version = 11;

// A column added only when `column_exists` says it is missing.
struct GuardedColumn {
    std::string_view table;
    std::string_view column;
    std::string_view statement;
};

struct SchemaStep {
    uint32_t version;
    // The error text when any statement of the step fails.
    std::string_view error_text;
    std::span<const GuardedColumn> guarded_columns;
    // Runs after the guarded columns. Empty for version 2, whose only statement is the vector table
    // (it needs the connection's width; see create_vector_table).
    std::string_view batch;
};

// The step of a version from 1 to 11.
const SchemaStep& schema_step(uint32_t version);

}  // namespace halvo
