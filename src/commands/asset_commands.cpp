/*
 * Adds the command that opens a vault file for a page through the desktop hook. The page's text
 * goes through trusted_asset_target first, and the hook receives the path which that check
 * returned, not the text. A refusal and a failed open are logged under different event names, so
 * the log tells them apart.
 */
#include "commands/asset_commands.h"

#include <fmt/format.h>

#include "attachment_import/trusted_asset.h"
#include "commands/command_table.h"
#include "config/resolve_in_dir.h"
#include "core/utf8.h"
#include "dev_log/dev_log.h"
#include "state/app_state.h"

namespace halvo {

void register_asset_commands(CommandTable& table) {
    table.add("open_trusted_asset", CommandRun::Call, [](CommandInputs& in) -> Result<nlohmann::ordered_json> {
        auto state = TRY(in.state<AppState>("state"));
        std::string asset_path = TRY(in.string("assetPath"));
        HalvoConfig config = TRY(state->copy_config());
        const auto vault = resolve_in_dir(config.notesDir, state->app_data_dir);
        auto target = trusted_asset_target(vault, asset_path);
        if (!target.ok()) {
            dev_log_write(LogLevel::Warn, "external_links", "trusted_asset_validation_failed",
                          {log_field_str("asset_path", asset_path), log_field_str("error", target.error().message())});
            return target.error();
        }
        // This text is for the log alone; the hook gets the path itself, whose bytes may not be
        // UTF-8.
        const std::string resolved = lossy_utf8(target.value().native());
        const auto& open_file = in.app().hooks().open_file;
        // An empty hook is turned into an error result, so a process without a desktop takes the
        // same logging and error path as an open that failed.
        auto opened = open_file ? open_file(target.value()) : Result<void>(Error("no desktop to open files with"));
        if (!opened.ok()) {
            dev_log_write(LogLevel::Warn, "external_links", "trusted_asset_open_failed",
                          {log_field_str("asset_path", asset_path), log_field_str("resolved_path", resolved),
                           log_field_str("error", opened.error().message())});
            return Error(fmt::format("failed to open asset: {}", opened.error().message()));
        }
        return nullptr;
    });
}

}  // namespace halvo
