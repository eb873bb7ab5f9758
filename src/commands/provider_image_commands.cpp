/*
 * Registers one command that turns the page's image attachments into a JSON array of what each
 * would send. The handler reads its arguments, copies the configuration, derives the notes
 * directory from it and passes these to resolve_provider_images, whose results go into the reply
 * in the order they come. A failed step ends the command with an error and no partial array.
 */
#include "commands/provider_image_commands.h"

#include "attachments/attachment_ref.h"
#include "commands/command_table.h"
#include "config/resolve_in_dir.h"
#include "run_start/provider_images.h"
#include "state/app_state.h"

namespace halvo {

void register_provider_image_commands(CommandTable& table) {
    // The database lock is held only while the rows are read (resolve_provider_images): waiting up
    // to 4 seconds per image for the optimiser must not stall every other command.
    table.add("prepare_provider_attachments_for_send", CommandRun::Call,
              [](CommandInputs& in) -> Result<nlohmann::ordered_json> {
                  auto state = TRY(in.state<AppState>("state"));
                  const std::string provider = TRY(in.string("provider"));
                  auto attachments = TRY(in.record<std::vector<AttachmentRef>>("attachments", attachment_refs_from_value));
                  // One copy supplies both the notes directory and the optimiser switch, so the
                  // two belong to the same saved settings.
                  const HalvoConfig config = TRY(state->copy_config());
                  const auto vault = resolve_in_dir(config.notesDir, state->app_data_dir);
                  // Tested ahead of the image work, so a state without a database answers at once.
                  if (!state->has_db()) return Error("database not initialized");
                  auto resolved = resolve_provider_images(*state, vault, config.imageOptimization.enabled, provider,
                                                          std::move(attachments));
                  if (!resolved.ok()) return Error(resolved.error().message());
                  auto out = nlohmann::ordered_json::array();
                  for (const auto& attachment : resolved.value()) out.push_back(to_json(attachment));
                  return out;
              });
}

}  // namespace halvo
