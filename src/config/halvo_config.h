// The configuration record and every record nested in it.
//
// Field names are the JSON keys. A default-constructed record holds what a reader takes for every
// key that is missing (required texts are empty until read). Records are plain values: copying is
// deep and == compares field by field (text maps by their key/value pairs).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace halvo {

// Keys kept in ascending byte order, which is also how `customThemeColors` is written.
using TextMap = std::map<std::string, std::string>;

enum class SpeechTranscriptionMode { LocalWhisper, OpenaiApi, GroqApi };
enum class VaultLayoutOwnership { PreserveExisting, HalvoManaged };
enum class DailyNoteFormat { Auto, Halvo, Obsidian, Logseq };

// The texts written to and read from JSON ("local_whisper", "preserve_existing", "auto", ...).
std::string_view speech_transcription_mode_text(SpeechTranscriptionMode value);
std::string_view layout_ownership_text(VaultLayoutOwnership value);
std::string_view daily_note_format_text(DailyNoteFormat value);

// Exact, case-sensitive match. Errors: "unknown variant `{text}`, expected one of `a`, `b`, ...".
Result<SpeechTranscriptionMode> parse_speech_transcription_mode(std::string_view text);
Result<VaultLayoutOwnership> parse_layout_ownership(std::string_view text);
Result<DailyNoteFormat> parse_daily_note_format(std::string_view text);

// Writers of the layout values under a key, so they read the same in the configuration file and
// in command replies. Json is nlohmann::json or nlohmann::ordered_json.
template <typename Json>
Json write_layout_ownership_value(VaultLayoutOwnership value) {
    return Json(std::string(layout_ownership_text(value)));
}
template <typename Json>
void write_layout_ownership_field(Json& object, std::string_view key, VaultLayoutOwnership value) {
    object[std::string(key)] = write_layout_ownership_value<Json>(value);
}
template <typename Json>
void write_daily_note_format_field(Json& object, std::string_view key, DailyNoteFormat value) {
    object[std::string(key)] = std::string(daily_note_format_text(value));
}

struct EmbeddingConfig {
    std::string baseUrl;
    std::string model;
    std::string apiKey;  // kept in the file in plain text
    uint32_t dimensions = 0;
    bool operator==(const EmbeddingConfig&) const = default;
};

struct ProviderConfig {
    std::string kind;
    std::optional<std::string> apiKey;
    std::optional<std::string> baseUrl;
    std::optional<std::string> model;
    std::optional<std::string> serviceTier;
    std::optional<std::string> openrouterProviderSlug;
    std::optional<bool> openrouterAllowFallbacks;
    std::optional<std::string> command;
    std::optional<std::vector<std::string>> args;
    std::optional<TextMap> env;
    std::optional<std::string> agentId;
    std::optional<std::string> installMode;
    std::optional<std::string> registryAgentId;
    std::optional<std::string> managedVersion;
    std::optional<std::string> managedDistribution;
    std::optional<bool> terminalAuthSupported;
    std::optional<std::vector<std::string>> authEnvNames;
    std::optional<TextMap> authEnv;
    bool enabled = true;
    bool operator==(const ProviderConfig&) const = default;
};

struct VaultLayoutPreference {
    std::string notesDir;
    VaultLayoutOwnership mode = VaultLayoutOwnership::PreserveExisting;  // required on reading
    DailyNoteFormat dailyNoteFormat = DailyNoteFormat::Auto;
    bool operator==(const VaultLayoutPreference&) const = default;
};

struct UiPreferences {
    std::string theme = "default-dark";
    std::optional<TextMap> customThemeColors;
    bool sidebarVisible = false;
    bool sidebarShowTimestamps = false;
    bool sidebarShowCounts = false;
    bool compactAssistantReplies = false;
    bool runInTray = false;
    bool launchMinimizedOnLogin = false;
    std::optional<std::string> activeProvider;
    std::optional<std::string> activeModel;
    SpeechTranscriptionMode speechTranscriptionMode = SpeechTranscriptionMode::LocalWhisper;
    std::optional<std::string> speechModel;
    std::vector<std::string> dailyNoteMigrationPromptedVaults;
    std::vector<VaultLayoutPreference> vaultLayoutPreferences;
    std::optional<std::string> lastSeenChangelogVersion;
    bool operator==(const UiPreferences&) const = default;
};

struct TelegramConversationTurn {
    std::string role;
    std::string content;
    bool operator==(const TelegramConversationTurn&) const = default;
};

struct TelegramIntegrationConfig {
    bool enabled = false;
    bool hasSavedToken = false;
    std::optional<uint64_t> linkedUserId;
    std::optional<uint64_t> linkedChatId;
    std::optional<std::string> pendingLinkCodeHash;
    std::optional<std::string> pendingLinkCodeExpiresAt;
    std::optional<std::string> botProvider;
    std::optional<std::string> rollingSummary;
    std::optional<std::string> activeHalvoSessionId;
    uint32_t exchangeCount = 0;
    uint64_t pollOffset = 0;
    std::vector<TelegramConversationTurn> recentTurns;
    bool operator==(const TelegramIntegrationConfig&) const = default;
};

struct AnalyticsConfig {
    bool enabled = false;
    std::optional<std::string> promptedPolicyVersion;
    std::optional<std::string> declinedPolicyVersion;
    std::optional<std::string> declinedAt;
    bool operator==(const AnalyticsConfig&) const = default;
};

struct ImageOptimizationConfig {
    bool enabled = true;
    bool operator==(const ImageOptimizationConfig&) const = default;
};

struct HalvoConfig {
    std::string notesDir;  // absolute, or relative to the application data folder
    std::string dbPath;    // resolved the same way
    std::optional<EmbeddingConfig> embedding;
    std::vector<ProviderConfig> providers;
    UiPreferences ui;
    TelegramIntegrationConfig telegram;
    AnalyticsConfig analytics;
    ImageOptimizationConfig imageOptimization;
    bool operator==(const HalvoConfig&) const = default;
};

}  // namespace halvo
