// What the bot keeps out of Telegram and what it can answer from memory: masking e-mail
// addresses, phone numbers and texts that name a secret; deciding whether a message asks for
// secrets or personal data; answering "where did you save that?" from the bot's recent turns.
//
// Every word table is matched by plain substring search in the normalised form of a text (see
// normalize_for_matching): an entry with blanks around it matches whole words only.
//
// Pure text functions; any thread. The patterns are compiled once per process.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/halvo_config.h"

namespace halvo {

inline constexpr std::string_view k_redacted_email = "[redacted email]";
inline constexpr std::string_view k_redacted_phone = "[redacted phone]";
inline constexpr std::string_view k_redacted_sensitive_content = "[redacted sensitive content]";
inline constexpr std::string_view k_telegram_privacy_refusal =
    "I can't share secrets, credentials, or private personal information such as personal email addresses, phone "
    "numbers, home addresses, or similar sensitive data over Telegram. Use the desktop app to review the source notes "
    "directly if you need to manage your own records.";

// A blank, then each character lower-cased (full Unicode mapping, possibly several characters)
// when it is alphanumeric (Alphabetic, or general category Nd, Nl or No) and a blank otherwise,
// then a blank; runs of white space become one blank. "What's the e-mail?" gives
// " what s the e mail ".
std::string normalize_for_matching(std::string_view text);

// E-mail addresses become "[redacted email]", then phone numbers "[redacted phone]"; a result
// whose normalised form names a secret ("password", "api key", " pin ", ...) is replaced whole by
// "[redacted sensitive content]".
std::string redact_sensitive_text(std::string_view text);

// Whether the message asks for, or names, secrets or personal data: a secret term anywhere; an
// identity or contact-detail term in a request; a request for someone's contact or address; a
// short follow-up with a personal pronoun after one of the last 4 turns spoke of contact details.
bool is_sensitive_request(std::string_view message, const std::vector<TelegramConversationTurn>& recent_turns);

// The answer to a question about where the assistant saved something, from the newest assistant
// turn that lists saved paths, else from the newest piece of the summary (cut at "Assistant:")
// that does; none when the message is no such question or nothing names a path.
std::optional<std::string> answer_save_question(std::string_view message,
                                                const std::vector<TelegramConversationTurn>& recent_turns,
                                                std::string_view redacted_summary);

// The paths of a "Saved to:" list: the rest of a "Saved to:" line, and the ".md" paths of the
// lines after a "saved to:" header up to an empty or "updated:" line (once a path was found) or a
// "...and " line. Backticks around paths are dropped; repeats are not.
std::vector<std::string> extract_saved_paths(std::string_view text);

// "I saved it to {path}." for one path; "I saved it to:" and a line "- {path}" per path for more.
std::string format_saved_paths_reply(const std::vector<std::string>& paths);

}  // namespace halvo
