/*
 * Turns page calls about notes, templates, daily notes, task archiving, migrations and maintenance
 * into calls of the functions that do the work, and their results into JSON. Handlers registered
 * through `add` get the AppState fetched for them; the maintenance scan fetches its own. Arguments
 * are read before the work starts, and TRY leaves at the first error, so a bad argument changes no
 * note. Commands with nothing to report answer null.
 */
#include "commands/note_commands.h"

#include "commands/command_inputs.h"
#include "commands/command_table.h"
#include "commands/page_commands.h"
#include "commands/record_fields.h"
#include "notes/ai_run_notes.h"
#include "notes/daily_note_migration.h"
#include "notes/daily_notes.h"
#include "notes/maintenance_scan.h"
#include "notes/note_creation.h"
#include "notes/note_saving.h"
#include "notes/note_templates.h"
#include "notes/page_folder_migration.h"
#include "tasks/task_archive.h"

namespace halvo {

namespace {

// The hook may be unset, and its result is dropped, so analytics cannot fail a command whose note
// already exists. Without a page type the event says {"type":"note"}, though the creating function
// was given no type.
void record_note_created(CommandInputs& in, const std::optional<std::string>& page_type) {
    if (const auto& record = in.app().hooks().record_analytics_event)
        (void)record("note_created", nlohmann::json{{"type", page_type ? *page_type : "note"}});
}

// Fields are read in this order and the first bad one decides the error text. `expectedHash` is
// required even when `overwrite` is true.
Result<SaveNoteSourceInput> save_input_from_json(const JsonNode& node) {
    TRY(require_object(node, "SaveNoteSourceInput"));
    SaveNoteSourceInput input;
    input.pageId = TRY(required_text_field(node, "pageId"));
    input.title = TRY(required_text_field(node, "title"));
    input.pageType = TRY(optional_text_field(node, "pageType"));
    input.tags = TRY(optional_text_list_field(node, "tags"));
    input.body = TRY(required_text_field(node, "body"));
    input.expectedHash = TRY(required_text_field(node, "expectedHash"));
    // TRY takes off the error and value_or the absence: a missing `overwrite` becomes false, while
    // a missing `pageType` or `tags` stays unset.
    input.overwrite = TRY(optional_bool_field(node, "overwrite")).value_or(false);
    return input;
}

// Only the run id and title are required here. `replaceBody` stays optional, unlike `overwrite`
// above, so save_ai_run_to_note can tell a missing value from false; `expectedHash` may be missing
// too.
Result<SaveAiRunToNoteInput> ai_run_note_input_from_json(const JsonNode& node) {
    TRY(require_object(node, "SaveAiRunToNoteInput"));
    SaveAiRunToNoteInput input;
    input.runId = TRY(required_text_field(node, "runId"));
    input.title = TRY(required_text_field(node, "title"));
    input.pageType = TRY(optional_text_field(node, "pageType"));
    input.pageId = TRY(optional_text_field(node, "pageId"));
    input.replaceBody = TRY(optional_bool_field(node, "replaceBody"));
    input.expectedHash = TRY(optional_text_field(node, "expectedHash"));
    input.reviewedBody = TRY(optional_text_field(node, "reviewedBody"));
    return input;
}

using Body = Result<nlohmann::ordered_json> (*)(CommandInputs&, AppState&);

// Body is a plain function pointer, so only lambdas without captures can be passed; what they need
// must come through the two parameters. The state is fetched before the body runs, so an error
// there is answered ahead of any argument error.
void add(CommandTable& table, const char* name, CommandRun run, Body body) {
    table.add(name, run, [body](CommandInputs& in) -> Result<nlohmann::ordered_json> {
        auto state = TRY(in.state<AppState>("state"));
        return body(in, *state);
    });
}

}  // namespace

void register_note_commands(CommandTable& table) {
    add(table, "create_page", CommandRun::Task, [](CommandInputs& in, AppState& state) -> Result<nlohmann::ordered_json> {
        CreatePageInput input;
        input.title = TRY(in.string("title"));
        input.pageType = TRY(in.optional_string("pageType"));
        input.tags = TRY(in.optional_string_list("tags"));
        input.content = TRY(in.optional_string("content"));
        BlockRecord page = TRY(create_page(state, input));
        // Reached only when create_page succeeded, so a refused page is not counted.
        record_note_created(in, input.pageType);
        return block_json(page);
    });
    add(table, "create_note", CommandRun::Task, [](CommandInputs& in, AppState& state) -> Result<nlohmann::ordered_json> {
        std::string title = TRY(in.string("title"));
        auto page_type = TRY(in.optional_string("pageType"));
        auto tags = TRY(in.optional_string_list("tags"));
        // Unlike create_page this takes no content, and it answers a NotePage rather than a block
        // record.
        NotePage page = TRY(create_note(state, title, page_type, tags));
        record_note_created(in, page_type);
        return to_json(page);
    });
    add(table, "list_templates", CommandRun::Call, [](CommandInputs&, AppState& state) -> Result<nlohmann::ordered_json> {
        // The inner TRY finds the vault folder first; if that fails, no listing is attempted.
        auto names = TRY(list_templates(TRY(vault_folder(state))));
        return nlohmann::ordered_json(names);
    });
    add(table, "init_templates", CommandRun::Call, [](CommandInputs&, AppState& state) -> Result<nlohmann::ordered_json> {
        TRY(init_templates(state));
        return nlohmann::ordered_json(nullptr);
    });
    add(table, "get_or_create_daily_note", CommandRun::Task,
        [](CommandInputs& in, AppState& state) -> Result<nlohmann::ordered_json> {
            std::string date = TRY(in.string("date"));
            return to_json(TRY(open_or_create_daily_note(state, date)));
        });
    add(table, "daily_append", CommandRun::Task, [](CommandInputs& in, AppState& state) -> Result<nlohmann::ordered_json> {
        std::string content = TRY(in.string("content"));
        TRY(daily_append(state, content));
        return nlohmann::ordered_json(nullptr);
    });
    add(table, "save_note_source", CommandRun::Task,
        [](CommandInputs& in, AppState& state) -> Result<nlohmann::ordered_json> {
            auto input = TRY(in.record<SaveNoteSourceInput>("input", save_input_from_json));
            return to_json(TRY(save_note_source(state, std::move(input))));
        });
    add(table, "archive_note", CommandRun::Call, [](CommandInputs& in, AppState& state) -> Result<nlohmann::ordered_json> {
        std::string page_id = TRY(in.string("pageId"));
        TRY(archive_note(state, page_id));
        return nlohmann::ordered_json(nullptr);
    });
    add(table, "archive_completed_tasks", CommandRun::Task,
        [](CommandInputs&, AppState& state) -> Result<nlohmann::ordered_json> {
            // The two archive commands share archive_tasks and differ only in the rule passed:
            // every completed task here, the stale ones below.
            return to_json(TRY(archive_tasks(state, ArchiveRule::AllCompleted)));
        });
    add(table, "archive_stale_completed_tasks", CommandRun::Task,
        [](CommandInputs&, AppState& state) -> Result<nlohmann::ordered_json> {
            return to_json(TRY(archive_tasks(state, ArchiveRule::StaleCompleted)));
        });
    add(table, "get_daily_note_migration_status", CommandRun::Call,
        [](CommandInputs&, AppState& state) -> Result<nlohmann::ordered_json> {
            // The status comes from the planning function; the migration itself is started only by
            // run_daily_note_migration.
            return to_json(TRY(plan_daily_note_migration(state)));
        });
    add(table, "dismiss_daily_note_migration_prompt", CommandRun::Call,
        [](CommandInputs&, AppState& state) -> Result<nlohmann::ordered_json> {
            TRY(record_migration_prompt_dismissed(state));
            return nlohmann::ordered_json(nullptr);
        });
    add(table, "run_daily_note_migration", CommandRun::Task,
        [](CommandInputs&, AppState& state) -> Result<nlohmann::ordered_json> {
            return to_json(TRY(run_daily_note_migration(state)));
        });
    add(table, "save_ai_run_to_note", CommandRun::Task,
        [](CommandInputs& in, AppState& state) -> Result<nlohmann::ordered_json> {
            // The record is parsed in full before save_ai_run_to_note is called, so it does not
            // see a half-read input.
            auto input = TRY(in.record<SaveAiRunToNoteInput>("input", ai_run_note_input_from_json));
            return to_json(TRY(save_ai_run_to_note(state, input)));
        });
    add(table, "get_page_folder_migration_status", CommandRun::Call,
        [](CommandInputs&, AppState& state) -> Result<nlohmann::ordered_json> {
            // As with the daily notes, the status call plans and the separate run command
            // migrates.
            return to_json(TRY(plan_vault_page_folder_migration(state)));
        });
    add(table, "run_page_folder_migration", CommandRun::Task,
        [](CommandInputs&, AppState& state) -> Result<nlohmann::ordered_json> {
            return to_json(TRY(run_page_folder_migration(state)));
        });
    // Written as text: a large vault has tens of thousands of findings.
    table.add_text("run_maintenance_scan", CommandRun::Task, [](CommandInputs& in) -> Result<std::string> {
        // `add` accepts only bodies that return ordered_json, so this handler, which returns
        // finished text, is registered on the table directly and fetches the state itself.
        auto state = TRY(in.state<AppState>("state"));
        return maintenance_issues_json(TRY(scan_vault_maintenance(*state)));
    });
}

}  // namespace halvo
