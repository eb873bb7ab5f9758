/*
 * Answers searches over the index and runs the filling of embeddings. A search first passes
 * through read_search_arguments, so a bad argument ends it before search_index is called; the hits
 * then enter the reply in the order they come. Bad limits and modes are worded by one helper,
 * which names the key and the command.
 */
#include "commands/search_commands.h"

#include <limits>

#include <fmt/format.h>

#include "commands/command_inputs.h"
#include "commands/command_table.h"
#include "index/embedding_jobs.h"
#include "index/sync_result_json.h"
#include "state/app_state.h"

namespace halvo {

namespace {

// The command name comes from `inputs`, so the readers below hold no fixed name and can serve
// another command unchanged.
Error argument_error(const CommandInputs& inputs, std::string_view key, std::string_view reason) {
    return Error(fmt::format("invalid args `{}` for command `{}`: {}", key, inputs.command(), reason));
}

// None is passed on as none, which leaves the default to search_index. A limit of 0 is accepted.
// Text such as "10" is not converted and ends in the type error.
Result<std::optional<int64_t>> read_limit(CommandInputs& inputs) {
    auto node = TRY(inputs.optional_json("limit"));
    if (!node) return std::optional<int64_t>();
    // For example 9223372036854775808, one past the signed maximum, comes out as
    // 9223372036854775807.
    if (node->kind == JsonNode::Kind::Unsigned) {
        // Beyond the largest signed count every limit means "all": clamp instead of wrapping.
        return std::optional<int64_t>(static_cast<int64_t>(
            std::min<uint64_t>(node->unsigned_, uint64_t(std::numeric_limits<int64_t>::max()))));
    }
    // The sign is tested because a node of this kind can hold either; a negative number is
    // reported as a bad value, not a bad type.
    if (node->kind == JsonNode::Kind::Integer) {
        if (node->integer >= 0) return std::optional<int64_t>(node->integer);
        return argument_error(inputs, "limit", fmt::format("invalid value: integer `{}`, expected usize", node->integer));
    }
    return argument_error(inputs, "limit", invalid_type_text(*node, "usize"));
}

// The error text spells out the accepted names by hand, so it has to be kept in step with
// parse_search_mode.
Result<std::optional<SearchMode>> read_mode(CommandInputs& inputs) {
    auto text = TRY(inputs.optional_string("mode"));
    if (!text) return std::optional<SearchMode>();
    auto mode = parse_search_mode(*text);
    if (!mode) {
        return argument_error(inputs, "mode",
                              fmt::format("unknown variant `{}`, expected one of `auto`, `fts`, `hybrid`", *text));
    }
    return std::optional<SearchMode>(*mode);
}

Result<nlohmann::ordered_json> search_command(CommandInputs& inputs) {
    auto state = TRY(inputs.state<AppState>("state"));
    auto arguments = TRY(read_search_arguments(inputs));
    auto hits = TRY(search_index(*state, arguments.query, arguments.limit, arguments.mode));
    nlohmann::ordered_json reply = nlohmann::ordered_json::array();
    for (const auto& hit : hits) reply.push_back(to_json(hit));
    return reply;
}

Result<nlohmann::ordered_json> fill_embeddings_command(CommandInputs& inputs) {
    auto state = TRY(inputs.state<AppState>("state"));
    return to_json(TRY(fill_embeddings(*state)));
}

}  // namespace

// The order of reading decides which error is reported when several arguments are bad: query, then
// limit, then mode.
Result<SearchArguments> read_search_arguments(CommandInputs& inputs) {
    SearchArguments arguments;
    arguments.query = TRY(inputs.string("query"));
    arguments.limit = TRY(read_limit(inputs));
    arguments.mode = TRY(read_mode(inputs));
    return arguments;
}

void register_search_commands(CommandTable& table) {
    table.add("search", CommandRun::Task, search_command);
    table.add("fill_embeddings", CommandRun::Task, fill_embeddings_command);
}

}  // namespace halvo
