// The Telegram link commands (a one-time link code, unlinking, clearing the bot's memory) and the
// transcription status; and the hooks through which set_config and start-up restart the bridge.
#pragma once

#include <memory>

namespace halvo {

class AppHandle;
class CommandTable;

// generate_telegram_link_code, unlink_telegram_chat, clear_telegram_bot_memory,
// get_transcription_status.
void register_telegram_link_commands(CommandTable& table);

// Fills the handle's start_telegram_bridge hook, its spawn_telegram_poll_task hook (the long-poll
// loop on its own thread) and its handle_telegram_update hook (the bot's message handling). The
// hooks refer to `app` weakly.
void fill_telegram_hooks(const std::shared_ptr<AppHandle>& app);

}  // namespace halvo
