#include "telegram/telegram_link.h"

#include <openssl/rand.h>

#include <cstdlib>

#include "core/sha256.h"
#include "core/text_trim.h"
#include "core/time_format.h"
#include "telegram/telegram_bridge.h"

namespace halvo {

namespace {

constexpr std::string_view k_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

void clear_memory(TelegramIntegrationConfig& telegram) {
    telegram.rollingSummary.reset();
    telegram.activeHalvoSessionId.reset();
    telegram.exchangeCount = 0;
    telegram.recentTurns.clear();
}

}  // namespace

std::string draw_link_code() {
    // Bytes of 248 and above are drawn again: 248 = 4 * 62, so every letter or digit keeps the
    // same chance.
    constexpr unsigned k_limit = 256 - 256 % k_alphabet.size();
    std::string code;
    while (code.size() < k_link_code_length) {
        unsigned char bytes[16];
        if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();  // the process has no entropy source
        for (unsigned char b : bytes) {
            if (b >= k_limit || code.size() == k_link_code_length) continue;
            code += ascii_upper(k_alphabet[b % k_alphabet.size()]);
        }
    }
    return code;
}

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

Result<void> unlink_telegram_chat(AppState& state) {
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
