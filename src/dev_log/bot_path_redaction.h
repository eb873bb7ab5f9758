// Telegram bot tokens travel inside request addresses ("/bot<digits>:<secret>/method"); this pass
// of the diagnostic log's redaction (applied by redact()) is shared with the bot's own error texts.
#pragma once

#include <string>
#include <string_view>

namespace halvo {

// Every "bot<digits>:<secret>" path segment becomes "bot<redacted>".
std::string redact_bot_path_segments(std::string_view text);

}  // namespace halvo
