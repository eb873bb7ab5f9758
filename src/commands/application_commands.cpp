/*
 * Fills one command table by handing it to each subsystem's register function in turn. Registering
 * stores handlers under their names, and their bodies run later, when a page calls them. A command
 * added inside a listed subsystem needs no change here, while a new subsystem needs both its
 * include and a call, or its commands stay out of the table.
 */
#include "commands/application_commands.h"

#include "commands/acp_commands.h"
#include "commands/asset_commands.h"
#include "commands/attachment_commands.h"
#include "commands/attachment_link_commands.h"
#include "commands/provider_image_commands.h"
#include "commands/attachment_extraction_commands.h"
#include "commands/attachment_sync_commands.h"
#include "commands/analytics_commands.h"
#include "commands/build_info.h"
#include "commands/changelog.h"
#include "commands/command_table.h"
#include "commands/config_commands.h"
#include "commands/dev_log_commands.h"
#include "commands/index_commands.h"
#include "commands/integration_key_commands.h"
#include "commands/layout_commands.h"
#include "commands/media_commands.h"
#include "commands/note_commands.h"
#include "commands/page_commands.h"
#include "commands/menu_commands.h"
#include "commands/updater_commands.h"
#include "commands/provider_auth_commands.h"
#include "commands/provider_commands.h"
#include "commands/runs_commands.h"
#include "commands/search_commands.h"
#include "commands/speech_commands.h"
#include "commands/telegram_link_commands.h"
#include "commands/task_commands.h"
#include "commands/terminal_auth_commands.h"
#include "commands/theme_file.h"

namespace halvo {

void register_headless_commands(CommandTable& table) {
    register_build_info_commands(table);
    register_theme_commands(table);
    register_config_commands(table);
    register_dev_log_commands(table);
    register_changelog_commands(table);
    register_provider_commands(table);
    register_index_commands(table);
    register_search_commands(table);
    register_layout_commands(table);
    register_attachment_commands(table);
    register_asset_commands(table);
    // The answer of snapshot_markdown_files comes back as the beforeSnapshot of
    // link_attachments_to_changed_notes, so the two have to be registered together.
    register_attachment_link_commands(table);
    register_provider_image_commands(table);
    // The handlers ask for the source note creator while a command runs, not while they are
    // registered, so this call does not depend on its place before the sync commands.
    register_attachment_extraction_commands(table);
    register_attachment_sync_commands(table);
    register_integration_key_commands(table);
    register_telegram_link_commands(table);
    register_speech_commands(table);
    register_runs_commands(table);
    register_page_commands(table);
    register_task_commands(table);
    // This adds the commands alone. The record hook that the import handlers use is filled by
    // fill_analytics_hooks.
    register_analytics_commands(table);
    register_menu_commands(table);
    register_updater_commands(table);
    register_note_commands(table);
    register_acp_commands(table);
    register_provider_auth_commands(table);
    register_terminal_auth_commands(table);
    register_media_commands(table);
}

}  // namespace halvo
