/*
 * Carries a one-time link code from drawing to use. Generating one saves its hash and expiry,
 * starts the bridge and hands the plain code to the caller. The link command later hashes the
 * second word of a chat message and compares it with the saved hash; a match writes the user and
 * chat ids, drops the code and clears the memory fields in one save. Wrong codes are counted
 * outside the configuration, in a mutex-guarded static keyed by state and pending hash.
 */
#include "telegram/telegram_link.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <mutex>

#include "core/sha256.h"
#include "core/text_trim.h"
#include "core/time_format.h"
#include "core/time_parse.h"
#include "telegram/telegram_bridge.h"

namespace halvo {

namespace {

constexpr std::string_view k_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

// Works on the configuration inside an update_config callback, so the reset is saved together with
// the caller's other changes.
void clear_memory(TelegramIntegrationConfig& telegram) {
    telegram.rollingSummary.reset();
    telegram.activeHalvoSessionId.reset();
    telegram.exchangeCount = 0;
    telegram.recentTurns.clear();
}

// Wrong codes sent against the pending code of one state. Kept in memory only: the count matters
// while a code lives (ten minutes), and a new code starts it afresh.
struct WrongTries {
    std::mutex mutex;
    // Compared by address and never dereferenced.
    const AppState* state = nullptr;
    std::string pending_hash;
    int count = 0;
};

WrongTries& wrong_tries() {
    static WrongTries tries;
    return tries;
}

// Counts one wrong code against `pending_hash`; answers the count so far.
int count_wrong_try(const AppState& state, const std::string& pending_hash) {
    WrongTries& tries = wrong_tries();
    std::lock_guard lock(tries.mutex);
    // A different state or hash takes over the single slot: three misses on one code followed by a
    // miss on a newer one answer 1, not 4.
    if (tries.state != &state || tries.pending_hash != pending_hash) {
        tries.state = &state;
        tries.pending_hash = pending_hash;
        tries.count = 0;
    }
    return ++tries.count;
}

void forget_wrong_tries(const AppState& state) {
    WrongTries& tries = wrong_tries();
    std::lock_guard lock(tries.mutex);
    // The slot may since have passed to another state, whose count must stay.
    if (tries.state != &state) return;
    tries.state = nullptr;
    tries.pending_hash.clear();
    tries.count = 0;
}

// The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both sides.
bool same_hash(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The second white-space-separated word of the trimmed text, as typed.
std::string_view link_code_word(std::string_view text) {
    text = trim_white_space(text);
    auto skip_word = [](std::string_view& rest) {
        while (!rest.empty() && !white_space_prefix(rest)) rest.remove_prefix(1);
    };
    auto skip_space = [](std::string_view& rest) {
        while (size_t n = white_space_prefix(rest)) rest.remove_prefix(n);
    };
    skip_word(text);
    skip_space(text);
    std::string_view word = text;
    skip_word(text);
    // The text is now the tail after the word, so the difference in sizes is the word's length.
    // For "/link ab12 x" the word starts as "ab12 x" (6), the tail is " x" (2), and 4 characters
    // remain. With no second word both are empty.
    return word.substr(0, word.size() - text.size());
}

}  // namespace

std::string draw_link_code() {
    // Bytes of 248 and above are drawn again: 248 = 4 * 62, so every letter or digit keeps the
    // same chance.
    constexpr unsigned k_limit = 256 - 256 % k_alphabet.size();
    std::string code;
    while (code.size() < k_link_code_length) {
        // A batch of 16 bytes yields the 8 characters unless more than 8 of its bytes are
        // rejected; then another batch is drawn.
        unsigned char bytes[16];
        if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();  // the process has no entropy source
        for (unsigned char b : bytes) {
            if (b >= k_limit || code.size() == k_link_code_length) continue;
            // Byte 27 picks "b", stored as "B"; byte 89 gives the same, as 89 % 62 = 27.
            code += ascii_upper(k_alphabet[b % k_alphabet.size()]);
        }
    }
    return code;
}

// Generating and checking both pass through here, so " ab12cd34 " typed in the chat hashes like
// "AB12CD34".
std::string hash_link_code(std::string_view code) {
    std::string normalised(trim_white_space(code));
    for (char& c : normalised) c = ascii_upper(c);
    return sha256_hex(normalised);
}

Result<std::string> generate_telegram_link_code(AppHandle& app, AppState& state) {
    std::string code = draw_link_code();
    std::string expiry = format_rfc3339(std::chrono::system_clock::now() + k_link_code_lifetime);
    auto saved = update_config(state, [&](HalvoConfig& config) -> Result<void> {
        config.telegram.enabled = true;
        config.telegram.pendingLinkCodeHash = hash_link_code(code);
        config.telegram.pendingLinkCodeExpiresAt = expiry;
        return {};
    });
    if (!saved.ok()) return saved.release_error();
    start_telegram_bridge(app);
    return code;
}

Result<HalvoConfig> clear_pending_link_code(AppState& state) {
    return update_config(state, [](HalvoConfig& config) -> Result<void> {
        config.telegram.pendingLinkCodeHash.reset();
        config.telegram.pendingLinkCodeExpiresAt.reset();
        return {};
    });
}

Result<HalvoConfig> link_telegram_chat(AppState& state, int64_t user_id, int64_t chat_id) {
    return update_config(state, [&](HalvoConfig& config) -> Result<void> {
        TelegramIntegrationConfig& telegram = config.telegram;
        telegram.linkedUserId = user_id;
        telegram.linkedChatId = chat_id;
        telegram.pendingLinkCodeHash.reset();
        telegram.pendingLinkCodeExpiresAt.reset();
        // A new pair must not inherit the turns or session of the one linked before.
        clear_memory(telegram);
        return {};
    });
}

Result<void> handle_link_command(AppState& state, const TelegramBotApi& api, const TelegramMessage& message,
                                 std::chrono::system_clock::time_point now) {
    const int64_t chat_id = message.chat.id;
    // The word points into the temporary string value_or returns, so it is copied before the
    // statement ends.
    const std::string code(link_code_word(message.text.value_or("")));
    auto reply = [&](std::string_view text) { return send_telegram_message(api, chat_id, text); };

    // One copy serves all the checks below, so the hash and expiry belong together even if a new
    // code is saved meanwhile.
    const HalvoConfig snapshot = TRY(state.copy_config());
    const TelegramIntegrationConfig& telegram = snapshot.telegram;
    if (!telegram.pendingLinkCodeHash) return reply(k_link_reply_no_code);
    if (!telegram.pendingLinkCodeExpiresAt) return reply(k_link_reply_no_expiry);
    auto expires = parse_rfc3339(*telegram.pendingLinkCodeExpiresAt);
    // An expiry that does not parse counts as expired, and so does one equal to now.
    if (!expires || !(now < *expires)) {
        TRY(clear_pending_link_code(state));
        forget_wrong_tries(state);
        return reply(k_link_reply_expired);
    }
    const std::string& pending = *telegram.pendingLinkCodeHash;
    if (!same_hash(hash_link_code(code), pending)) {
        if (count_wrong_try(state, pending) >= k_link_code_max_wrong_tries) {
            // Only the code that was guessed at goes; one generated meanwhile stays.
            TRY(update_config(state, [&](HalvoConfig& config) -> Result<void> {
                if (config.telegram.pendingLinkCodeHash != pending) return {};
                config.telegram.pendingLinkCodeHash.reset();
                config.telegram.pendingLinkCodeExpiresAt.reset();
                return {};
            }));
            forget_wrong_tries(state);
        }
        return reply(k_link_reply_invalid);
    }
    // Without a sender there is no user id to link; the pending code stays usable.
    if (!message.from) return {};
    TRY(link_telegram_chat(state, message.from->id, chat_id));
    forget_wrong_tries(state);
    return reply(k_link_reply_linked);
}

Result<void> unlink_telegram_chat(AppState& state) {
    // Ids, pending code and memory go in one save, so the configuration is not left with half a
    // link.
    auto saved = update_config(state, [](HalvoConfig& config) -> Result<void> {
        TelegramIntegrationConfig& telegram = config.telegram;
        telegram.linkedUserId.reset();
        telegram.linkedChatId.reset();
        telegram.pendingLinkCodeHash.reset();
        telegram.pendingLinkCodeExpiresAt.reset();
        clear_memory(telegram);
        return {};
    });
    if (!saved.ok()) return saved.release_error();
    return {};
}

Result<void> clear_telegram_memory(AppState& state) {
    auto saved = update_config(state, [](HalvoConfig& config) -> Result<void> {
        clear_memory(config.telegram);
        return {};
    });
    if (!saved.ok()) return saved.release_error();
    return {};
}

}  // namespace halvo
