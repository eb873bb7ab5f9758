// The bot's memory of a conversation and the prompt of its AI runs: the last 4 turns, a rolling
// summary of at most 2,000 characters and the session its runs continue, all kept redacted in
// the configuration's `telegram` record and renewed every 20 exchanges; the note and attachment
// excerpts found for a message; and the fixed rules the prompt starts with.
//
// Characters are Unicode scalar values. Threads: any thread; the configuration lock is held only
// while copying or saving, the database lock only for the two searches.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "attachments/attachment_ref.h"
#include "config/halvo_config.h"
#include "core/result.h"
#include "state/app_state.h"

namespace halvo {

inline constexpr size_t k_telegram_recent_turns = 4;
inline constexpr size_t k_telegram_turn_max_chars = 500;
inline constexpr size_t k_telegram_summary_max_chars = 2000;
inline constexpr size_t k_telegram_summary_user_chars = 180;
inline constexpr size_t k_telegram_summary_assistant_chars = 240;
inline constexpr uint32_t k_telegram_exchanges_per_session = 20;
inline constexpr int64_t k_telegram_context_blocks = 5;
inline constexpr int64_t k_telegram_context_attachments = 3;
inline constexpr size_t k_telegram_context_max_chars = 6000;

// Appends {role, the first 500 characters of the trimmed text}, keeping the last 4 turns. A blank
// text changes nothing.
void push_conversation_turn(std::vector<TelegramConversationTurn>& turns, std::string_view role, std::string_view text);

// Remembers one answered message, both texts redacted: the session id when given, the exchange
// count (saturating), the two turns, a summary entry "User: …\nAssistant: …" (the last 2,000
// characters kept). The 20th exchange forgets the turns and the session and restarts the count;
// the summary stays. One update_config cycle, so no concurrent change is lost.
// Errors: update_config's.
Result<void> record_telegram_exchange(AppState& state, std::string_view user_text, std::string_view reply_text,
                                      const std::optional<std::string>& session_id);

// The turns with redact_sensitive_text applied to each content.
std::vector<TelegramConversationTurn> redact_turns(const std::vector<TelegramConversationTurn>& turns);

// Note and attachment excerpts for the message: the trimmed message (or, when blank, the
// attachments' original names) searched in 5 note blocks and 3 attachments under one database
// lock, one redacted "- Page: [[title]]\n  Snippet: …" or "- Attachment: name\n  Snippet: …" line
// per hit (hits whose snippet is blank or wholly redacted left out), joined with "\n" and cut to
// 6,000 characters. Empty without touching the database when there is nothing to search.
// Errors: "database not initialized"; a search's error.
Result<std::string> build_telegram_pkb_context(AppState& state, std::string_view message,
                                               const std::vector<AttachmentRef>& attachments);

// The prompt: the 14 rules, then the summary, the context and the attachment count under their
// headers when present, then "## User Message" and the trimmed message (or a line saying that
// only attachments were sent). `summary` must already be redacted.
std::string telegram_bot_rules(std::string_view message, std::string_view summary, std::string_view context,
                               size_t attachment_count);

}  // namespace halvo
