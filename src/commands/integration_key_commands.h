// The nine commands of the integration keys: status, set and clear of the Telegram bot token and
// of the OpenAI and Groq transcription keys. Values go into the secret store and never come back:
// the status commands answer presence only (and, for the bot token, its source).
#pragma once

namespace halvo {

class CommandTable;

// get_telegram_bot_token_status, set_telegram_bot_token, clear_telegram_bot_token,
// get_openai_transcription_key_status, set_openai_transcription_api_key,
// clear_openai_transcription_api_key, get_groq_transcription_key_status,
// set_groq_transcription_api_key, clear_groq_transcription_api_key.
void register_integration_key_commands(CommandTable& table);

}  // namespace halvo
