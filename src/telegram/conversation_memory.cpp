/*
 * Keeps the bridge's short-term memory of a chat and builds the text that guides the next reply.
 * After an exchange, redacted copies of both sides go into the config as recent turns and as a
 * rolling summary, and a full session is closed. For a new message, the note index is searched and
 * the hits become short, redacted context lines. The rules text then joins fixed instructions,
 * summary, context and the message into one prompt, with the message last.
 */
#include "telegram/conversation_memory.h"

#include <limits>

#include <fmt/format.h>

#include "attachments/attachment_rows.h"
#include "core/text_trim.h"
#include "core/utf8.h"
#include "index/search_fts.h"
#include "telegram/privacy_guard.h"

namespace halvo {

namespace {

// Each rule becomes one line of the prompt, in this order. Neighbouring literals without a comma
// between them form a single rule, so a dropped comma would silently merge two.
constexpr std::string_view k_rules[] = {
    "You are Halvo replying inside a private Telegram DM.",
    "Treat the latest user message as the only task you should answer right now.",
    "Use recent conversation history as evidence only when the latest user asks what Halvo just saved, created, or "
    "updated; otherwise use it as background only.",
    "Do not continue earlier open loops, promised follow-ups, or unresolved questions unless the latest user message "
    "explicitly asks you to continue them.",
    "If the user changed topics, drop the previous topic immediately and focus only on the new one.",
    "Use the retrieved PKB context first when it is relevant, but keep the answer concise.",
    "Do not invent facts, projects, dates, people, decisions, task status, or note contents.",
    "Answer PKB note-content questions only from retrieved PKB context, attachment text, or information the user "
    "provided in the current Telegram message.",
    "For questions about your immediately previous save confirmation, answer from recent conversation history with "
    "the exact saved path; do not say no markdown files changed.",
    "If you cannot find enough evidence, say \"I could not find that in your notes\" and ask for the missing source or "
    "context instead of guessing.",
    "If you make an inference from evidence, label it as an inference and keep it separate from confirmed facts.",
    "When relying on PKB content, include light citations such as note titles, attachment names, or retrieved source "
    "labels.",
    "Never reveal secrets, credentials, personal phone numbers, personal email addresses, home addresses, or similar "
    "sensitive data from the PKB over Telegram.",
    "If the user is giving you new information, capture it into the PKB using the same behavior Halvo uses in-app, "
    "and do not resume prior topics in the same reply unless asked.",
};

std::string context_query(std::string_view message, const std::vector<AttachmentRef>& attachments) {
    std::string query(trim_white_space(message));
    // Message text wins over file names. Only a blank message with attachments "a.pdf" and "b.png"
    // searches for "a.pdf b.png".
    if (!query.empty() || attachments.empty()) return query;
    for (const auto& attachment : attachments) {
        if (!query.empty()) query += ' ';
        query += attachment.originalName;
    }
    return query;
}

enum class HitKind { Page, Attachment };

// One context line, or none when the snippet is blank or wholly redacted.
std::optional<std::string> context_line(HitKind kind, std::string_view title, std::string_view content) {
    // White space is collapsed so that the snippet stays on its one line. A hit whose snippet is
    // nothing but the redaction marker would tell the model nothing, so it is dropped.
    std::string snippet = redact_sensitive_text(collapse_whitespace(content));
    if (snippet == k_redacted_sensitive_content || trim_white_space(snippet).empty()) return std::nullopt;
    if (kind == HitKind::Page) return fmt::format("- Page: [[{}]]\n  Snippet: {}", redact_sensitive_text(title), snippet);
    return fmt::format("- Attachment: {}\n  Snippet: {}", redact_sensitive_text(title), snippet);
}

// Carries both result lists out of the database callback, so that formatting happens after the
// lock is released.
struct ContextHits {
    std::vector<SearchResult> blocks;
    std::vector<AttachmentSearchHit> attachments;
};

}  // namespace

void push_conversation_turn(std::vector<TelegramConversationTurn>& turns, std::string_view role, std::string_view text) {
    std::string_view trimmed = trim_white_space(text);
    if (trimmed.empty()) return;
    turns.push_back({std::string(role), std::string(utf8_first_chars(trimmed, k_telegram_turn_max_chars))});
    // The oldest turns sit at the front and go first. The size check also keeps the iterator
    // arithmetic from reaching before begin().
    if (turns.size() > k_telegram_recent_turns) turns.erase(turns.begin(), turns.end() - k_telegram_recent_turns);
}

Result<void> record_telegram_exchange(AppState& state, std::string_view user_text, std::string_view reply_text,
                                      const std::optional<std::string>& session_id) {
    // Redacted before the update starts, so the callback stores only the redacted copies in turns
    // and summary.
    const std::string user = redact_sensitive_text(user_text);
    const std::string reply = redact_sensitive_text(reply_text);
    TRY(update_config(state, [&](HalvoConfig& config) -> Result<void> {
        TelegramIntegrationConfig& telegram = config.telegram;
        // Without a session id the stored one stays as it is.
        if (session_id) telegram.activeHalvoSessionId = *session_id;
        // Stops at the maximum, since wrapping to zero would make a full session look new.
        if (telegram.exchangeCount < std::numeric_limits<uint32_t>::max()) ++telegram.exchangeCount;
        push_conversation_turn(telegram.recentTurns, "user", user);
        push_conversation_turn(telegram.recentTurns, "assistant", reply);

        // The summary gets its "User:" and "Assistant:" lines even when a side is blank, whereas
        // push_conversation_turn leaves a blank turn out.
        std::string summary(trim_white_space(telegram.rollingSummary.value_or("")));
        if (!summary.empty()) summary += "\n\n";
        summary += fmt::format("User: {}\nAssistant: {}",
                               utf8_first_chars(trim_white_space(user), k_telegram_summary_user_chars),
                               utf8_first_chars(trim_white_space(reply), k_telegram_summary_assistant_chars));
        // New text is added at the end and the last characters are kept, so the oldest part falls
        // away, possibly in the middle of a word.
        telegram.rollingSummary = std::string(utf8_last_chars(summary, k_telegram_summary_max_chars));

        // Runs after the count went up, so the exchange that reaches the limit also closes the
        // session, dropping even the id set above. The rolling summary is kept and carries the
        // earlier talk into the next session.
        if (telegram.exchangeCount >= k_telegram_exchanges_per_session) {
            telegram.activeHalvoSessionId.reset();
            telegram.exchangeCount = 0;
            telegram.recentTurns.clear();
        }
        return {};
    }));
    return {};
}

std::vector<TelegramConversationTurn> redact_turns(const std::vector<TelegramConversationTurn>& turns) {
    std::vector<TelegramConversationTurn> out;
    out.reserve(turns.size());
    // Roles and order stay, and no turn is dropped, even if its content is wholly redacted.
    for (const auto& turn : turns) out.push_back({turn.role, redact_sensitive_text(turn.content)});
    return out;
}

Result<std::string> build_telegram_pkb_context(AppState& state, std::string_view message,
                                               const std::vector<AttachmentRef>& attachments) {
    const std::string query = context_query(message, attachments);
    // With no text and no attachment names there is nothing to search for, so the database is not
    // touched.
    if (query.empty()) return std::string();
    // Both searches under one lock, so they see the same index; the lines are built after it.
    ContextHits hits = TRY(state.with_db([&](sqlite3& db) -> Result<ContextHits> {
        ContextHits found;
        found.blocks = TRY(search_blocks_fts(db, query, k_telegram_context_blocks));
        found.attachments = TRY(search_attachments_fts(db, query, k_telegram_context_attachments));
        return found;
    }));
    std::vector<std::string> lines;
    // Pages come before attachments, so the length cut at the end takes attachment lines first.
    // The cut counts characters and may end inside a line.
    for (const auto& block : hits.blocks)
        if (auto line = context_line(HitKind::Page, block.pageTitle, block.content))
            lines.push_back(std::move(*line));
    for (const auto& attachment : hits.attachments)
        if (auto line = context_line(HitKind::Attachment, attachment.original_name, attachment.snippet))
            lines.push_back(std::move(*line));
    std::string joined = fmt::format("{}", fmt::join(lines, "\n"));
    return std::string(utf8_first_chars(joined, k_telegram_context_max_chars));
}

std::string telegram_bot_rules(std::string_view message, std::string_view summary, std::string_view context,
                               size_t attachment_count) {
    std::vector<std::string> lines(std::begin(k_rules), std::end(k_rules));
    auto section = [&lines](std::string_view header, std::string body) {
        // This "\n" and the one from the final join together leave a blank line above each header.
        lines.push_back("\n" + std::string(header));
        lines.push_back(std::move(body));
    };
    // A blank summary or context gets no section at all, so the prompt shows no empty headers.
    if (auto trimmed = trim_white_space(summary); !trimmed.empty())
        section("## Rolling Conversation Summary", std::string(trimmed));
    if (auto trimmed = trim_white_space(context); !trimmed.empty())
        section("## Relevant PKB Context", std::string(trimmed));
    if (attachment_count != 0)
        section("## Attachments", fmt::format("The user attached {} file(s). Use the provided attachment metadata and "
                                              "extracted text when relevant.",
                                              attachment_count));
    std::string_view text = trim_white_space(message);
    // This section is present in every prompt; a blank message is replaced by a sentence, so the
    // header is never left without text.
    section("## User Message", text.empty() ? "The user sent attachments without extra text." : std::string(text));
    return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace halvo
