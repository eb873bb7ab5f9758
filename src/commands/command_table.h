// The command dispatcher: matches a call's command name against the registered commands and
// hands the call to that command's handler, which reads its inputs, runs its body and answers.
//
// Each subsystem's handler file has one registration function that adds its commands
// (register_*_commands). A command is registered only where its body exists, so a name whose
// part is not in this build is answered like any unknown name.
//
// Thread safety: a table is filled before the first call and only read afterwards; any thread
// may dispatch through it at the same time.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_inputs.h"
#include "commands/invocation.h"
#include "core/result.h"

namespace halvo {

// "call": answered before the dispatcher returns; "task": one task on the asynchronous run time
// per call, answered when it ends (its argument errors too).
enum class CommandRun { Call, Task };

// Reads the inputs in the order it declares them and runs the body. Success resolves the call
// with the value (null for none); an error rejects it with the error's outermost text (and, when
// the error has more, its whole chain as the answer's cause).
using CommandBody = std::function<Result<nlohmann::ordered_json>(CommandInputs&)>;

// The same, for an answer written as compact JSON text by the body itself (see core/json_text.h):
// success resolves the call with that text as it is.
using CommandTextBody = std::function<Result<std::string>(CommandInputs&)>;

class CommandTable {
public:
    struct Entry {
        CommandRun run;
        CommandTextBody body;
    };

    // Adds a command. Answers false (and keeps the first) when the name is already taken.
    bool add(std::string name, CommandRun run, CommandBody body);
    bool add_text(std::string name, CommandRun run, CommandTextBody body);

    // Exact, whole-name, byte-for-byte match; null for any other name, the empty one included.
    const Entry* find(std::string_view name) const;

    std::vector<std::string> names() const;

private:
    std::map<std::string, Entry, std::less<>> m_entries;
};

// The dispatcher. Known name: takes the invocation, answers it exactly once (before returning,
// or from its task) and answers true. Unknown name: leaves the invocation untouched and
// unanswered and answers false; the caller then rejects it with command_not_found_text.
// `invocation.app` must not be null.
bool app_invoke_handler(const CommandTable& table, Invocation&& invocation);

// "Command {name} not found".
std::string command_not_found_text(std::string_view name);

// What the shell does with a call that is not one of its own plug-ins': dispatch it, and reject
// an unknown name with command_not_found_text.
void invoke_command(const CommandTable& table, Invocation invocation);

}  // namespace halvo
