// The note commands: creation and templates (`create_page`, `create_note`, `list_templates`,
// `init_templates`), daily notes (`get_or_create_daily_note`, `daily_append`), saving and
// archiving (`save_note_source`, `archive_note`), task archiving (`archive_completed_tasks`,
// `archive_stale_completed_tasks`) and the daily-note migration
// (`get_daily_note_migration_status`, `dismiss_daily_note_migration_prompt`,
// `run_daily_note_migration`).
#pragma once

namespace halvo {

class CommandTable;

void register_note_commands(CommandTable& table);

}  // namespace halvo
