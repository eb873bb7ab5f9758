#include "commands/command_table.h"

#include <exception>

#include <fmt/format.h>

#include "core/json_reader.h"
#include "dev_log/dev_log.h"

namespace halvo {

bool CommandTable::add(std::string name, CommandRun run, CommandBody body) {
    return add_text(std::move(name), run, [body = std::move(body)](CommandInputs& inputs) -> Result<std::string> {
        return dump_compact(TRY(body(inputs)));
    });
}

bool CommandTable::add_text(std::string name, CommandRun run, CommandTextBody body) {
    return m_entries.try_emplace(std::move(name), Entry{run, std::move(body)}).second;
}

const CommandTable::Entry* CommandTable::find(std::string_view name) const {
    auto it = m_entries.find(name);
    return it == m_entries.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> out;
    out.reserve(m_entries.size());
    for (const auto& [name, entry] : m_entries) out.push_back(name);
    return out;
}

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

namespace {

// Runs one command to its answer. Whatever happens inside the body, the reply is answered once.
void run_command(const CommandTextBody& body, Invocation& invocation) {
    Result<std::string> result = Error("command ended without an answer");
    try {
        CommandInputs inputs(invocation.command, invocation.payload, invocation.app);
        result = body(inputs);
    } catch (const std::exception& e) {
        // Library exceptions are meant to be caught where they are thrown; this one slipped
        // through, and the page still gets its one answer.
        result = Error(e.what());
    }
    if (result.ok()) {
        invocation.reply.resolve_text(std::move(result.value()));
        return;
    }
    const Error& error = result.error();
    if (error.chain().size() == 1) {
        invocation.reply.reject(error.message());
        return;
    }
    dev_log_write(LogLevel::Warn, "commands", "command_failed",
                  {log_field_str("command", invocation.command), log_field_owned("error", error.to_string())});
    invocation.reply.reject(error.message(), error.to_string());
}

}  // namespace

bool app_invoke_handler(const CommandTable& table, Invocation&& invocation) {
    const CommandTable::Entry* entry = table.find(invocation.command);
    if (!entry) return false;
    if (entry->run == CommandRun::Call) {
        Invocation call = std::move(invocation);
        run_command(entry->body, call);
        return true;
    }
    // The task owns the whole invocation until it has answered; nothing waits for it.
    auto app = invocation.app;
    app->tasks().spawn([body = entry->body, call = std::move(invocation)]() mutable { run_command(body, call); });
    return true;
}

void invoke_command(const CommandTable& table, Invocation invocation) {
    if (app_invoke_handler(table, std::move(invocation))) return;
    invocation.reply.reject(command_not_found_text(invocation.command));
}

}  // namespace halvo
