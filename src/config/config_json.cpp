/*
 * Maps the configuration records to and from JSON through one constant field table per record,
 * which states each key's name, its place in the output, whether reading needs it and whether
 * writing may leave it out. Text is parsed into a JsonNode, then the ValueIo of the top record
 * reads it by its table and relies on the ValueIo of each member's type for nested records;
 * writing takes the same route back into ordered JSON. The public functions at the end only choose
 * the input form and the record to start from.
 */
#include "config/config_json.h"

#include "config/record_io.h"

namespace halvo {

namespace record_io {

// Declared before the field tables, which instantiate them for nested members.
#define HALVO_RECORD_IO(Record)                              \
    template <>                                              \
    struct ValueIo<Record> {                                 \
        static Result<Record> read(const JsonNode& node);    \
        static OrderedJson write(const Record& value);       \
    };
// A new record type needs three matching parts: a declaration in this list, a field table, and a
// definition in the list below the tables. Declaring a specialisation after a table has already
// used it is an error in C++.
HALVO_RECORD_IO(EmbeddingConfig)
HALVO_RECORD_IO(ProviderConfig)
HALVO_RECORD_IO(VaultLayoutPreference)
HALVO_RECORD_IO(UiPreferences)
HALVO_RECORD_IO(TelegramConversationTurn)
HALVO_RECORD_IO(TelegramIntegrationConfig)
HALVO_RECORD_IO(AnalyticsConfig)
HALVO_RECORD_IO(ImageOptimizationConfig)
HALVO_RECORD_IO(HalvoConfig)
#undef HALVO_RECORD_IO

#define HALVO_ENUM_IO(Enum, parse, text)                                                             \
    template <>                                                                                      \
    struct ValueIo<Enum> {                                                                           \
        using Io = EnumIo<Enum, parse, text>;                                                        \
        static Result<Enum> read(const JsonNode& node) { return Io::read(node, #Enum); }            \
        static OrderedJson write(Enum value) { return Io::write(value); }                            \
    };
HALVO_ENUM_IO(SpeechTranscriptionMode, parse_speech_transcription_mode, speech_transcription_mode_text)
HALVO_ENUM_IO(VaultLayoutOwnership, parse_layout_ownership, layout_ownership_text)
HALVO_ENUM_IO(DailyNoteFormat, parse_daily_note_format, daily_note_format_text)
#undef HALVO_ENUM_IO

namespace {

// Short names for the table columns. A Required key that is absent refuses the record, while a
// Default one leaves the member at its default value.
constexpr Missing Required = Missing::Required;
constexpr Missing Default = Missing::Default;
// Concerns writing only: an absent optional marked Omit loses its key, where an unmarked one is
// written as null. Reading treats the absent key and the null alike.
constexpr Written Omit = Written::OmitWhenAbsent;

// An embedding object is complete or refused: one that lacks just the model fails with "missing
// field `model`". Leaving out the whole embedding object is allowed, since the configuration table
// does not require it.
const std::array<Field<EmbeddingConfig>, 4> k_embedding_fields = {
    field<&EmbeddingConfig::baseUrl>("baseUrl", Required),
    field<&EmbeddingConfig::model>("model", Required),
    field<&EmbeddingConfig::apiKey>("apiKey", Required),
    field<&EmbeddingConfig::dimensions>("dimensions", Required),
};

// Only kind is required, so {"kind":"codex"} is a complete provider. Table order is the order of
// the written members. An absent model comes out as "model": null, whereas an absent serviceTier
// leaves no key. authEnv is an ordinary member here and is written when it is set;
// write_config_json keeps it out of the file by clearing it beforehand. The array size is spelled
// out, so a new field means raising the count as well.
const std::array<Field<ProviderConfig>, 19> k_provider_fields = {
    field<&ProviderConfig::kind>("kind", Required),
    field<&ProviderConfig::apiKey>("apiKey"),
    field<&ProviderConfig::baseUrl>("baseUrl"),
    field<&ProviderConfig::model>("model"),
    field<&ProviderConfig::serviceTier>("serviceTier", Default, Omit),
    field<&ProviderConfig::openrouterProviderSlug>("openrouterProviderSlug", Default, Omit),
    field<&ProviderConfig::openrouterAllowFallbacks>("openrouterAllowFallbacks", Default, Omit),
    field<&ProviderConfig::command>("command"),
    field<&ProviderConfig::args>("args"),
    field<&ProviderConfig::env>("env"),
    field<&ProviderConfig::agentId>("agentId"),
    field<&ProviderConfig::installMode>("installMode"),
    field<&ProviderConfig::registryAgentId>("registryAgentId"),
    field<&ProviderConfig::managedVersion>("managedVersion"),
    field<&ProviderConfig::managedDistribution>("managedDistribution"),
    field<&ProviderConfig::terminalAuthSupported>("terminalAuthSupported", Default, Omit),
    field<&ProviderConfig::authEnvNames>("authEnvNames", Default, Omit),
    field<&ProviderConfig::authEnv>("authEnv", Default, Omit),
    field<&ProviderConfig::enabled>("enabled"),
};

// A preference must name its folder and its mode; dailyNoteFormat may be missing, which lets
// entries without that key still load.
const std::array<Field<VaultLayoutPreference>, 3> k_layout_fields = {
    field<&VaultLayoutPreference::notesDir>("notesDir", Required),
    field<&VaultLayoutPreference::mode>("mode", Required),
    field<&VaultLayoutPreference::dailyNoteFormat>("dailyNoteFormat"),
};

// Nothing is required, so an empty ui object reads as the default preferences. The entries of
// vaultLayoutPreferences are stricter, and one without its mode refuses the whole configuration,
// not just that entry.
const std::array<Field<UiPreferences>, 15> k_ui_fields = {
    field<&UiPreferences::theme>("theme"),
    field<&UiPreferences::customThemeColors>("customThemeColors", Default, Omit),
    field<&UiPreferences::sidebarVisible>("sidebarVisible"),
    field<&UiPreferences::sidebarShowTimestamps>("sidebarShowTimestamps"),
    field<&UiPreferences::sidebarShowCounts>("sidebarShowCounts"),
    field<&UiPreferences::compactAssistantReplies>("compactAssistantReplies"),
    field<&UiPreferences::runInTray>("runInTray"),
    field<&UiPreferences::launchMinimizedOnLogin>("launchMinimizedOnLogin"),
    field<&UiPreferences::activeProvider>("activeProvider"),
    field<&UiPreferences::activeModel>("activeModel"),
    field<&UiPreferences::speechTranscriptionMode>("speechTranscriptionMode"),
    field<&UiPreferences::speechModel>("speechModel"),
    field<&UiPreferences::dailyNoteMigrationPromptedVaults>("dailyNoteMigrationPromptedVaults"),
    field<&UiPreferences::vaultLayoutPreferences>("vaultLayoutPreferences"),
    field<&UiPreferences::lastSeenChangelogVersion>("lastSeenChangelogVersion", Default, Omit),
};

// Both keys are required, so a stored turn without its role or content makes the configuration
// fail to load rather than dropping the turn.
const std::array<Field<TelegramConversationTurn>, 2> k_turn_fields = {
    field<&TelegramConversationTurn::role>("role", Required),
    field<&TelegramConversationTurn::content>("content", Required),
};

// The Omit entries are the optional values of the link, the pending code and the conversation; the
// two flags, exchangeCount, pollOffset and recentTurns are written even at their defaults. A
// record with only one of the two linked ids reads without error, because pairing them is a rule
// of normalize_telegram, not of the reader.
const std::array<Field<TelegramIntegrationConfig>, 12> k_telegram_fields = {
    field<&TelegramIntegrationConfig::enabled>("enabled"),
    field<&TelegramIntegrationConfig::hasSavedToken>("hasSavedToken"),
    field<&TelegramIntegrationConfig::linkedUserId>("linkedUserId", Default, Omit),
    field<&TelegramIntegrationConfig::linkedChatId>("linkedChatId", Default, Omit),
    field<&TelegramIntegrationConfig::pendingLinkCodeHash>("pendingLinkCodeHash", Default, Omit),
    field<&TelegramIntegrationConfig::pendingLinkCodeExpiresAt>("pendingLinkCodeExpiresAt", Default, Omit),
    field<&TelegramIntegrationConfig::botProvider>("botProvider", Default, Omit),
    field<&TelegramIntegrationConfig::rollingSummary>("rollingSummary", Default, Omit),
    field<&TelegramIntegrationConfig::activeHalvoSessionId>("activeHalvoSessionId", Default, Omit),
    field<&TelegramIntegrationConfig::exchangeCount>("exchangeCount"),
    field<&TelegramIntegrationConfig::pollOffset>("pollOffset"),
    field<&TelegramIntegrationConfig::recentTurns>("recentTurns"),
};

// The three optional texts are omitted when absent, so a record without them is written with
// enabled alone.
const std::array<Field<AnalyticsConfig>, 4> k_analytics_fields = {
    field<&AnalyticsConfig::enabled>("enabled"),
    field<&AnalyticsConfig::promptedPolicyVersion>("promptedPolicyVersion", Default, Omit),
    field<&AnalyticsConfig::declinedPolicyVersion>("declinedPolicyVersion", Default, Omit),
    field<&AnalyticsConfig::declinedAt>("declinedAt", Default, Omit),
};

const std::array<Field<ImageOptimizationConfig>, 1> k_image_optimization_fields = {
    field<&ImageOptimizationConfig::enabled>("enabled"),
};

// notesDir and dbPath are the only required keys, so a file holding just those two loads. Built-in
// providers it does not list are not added by the reader but by normalize_config afterwards.
const std::array<Field<HalvoConfig>, 8> k_config_fields = {
    field<&HalvoConfig::notesDir>("notesDir", Required),
    field<&HalvoConfig::dbPath>("dbPath", Required),
    field<&HalvoConfig::embedding>("embedding"),
    field<&HalvoConfig::providers>("providers"),
    field<&HalvoConfig::ui>("ui"),
    field<&HalvoConfig::telegram>("telegram"),
    field<&HalvoConfig::analytics>("analytics"),
    field<&HalvoConfig::imageOptimization>("imageOptimization"),
};

}  // namespace

// The type name is turned into text for the error messages, as in "expected struct
// ProviderConfig". Renaming a record type therefore changes what users and callers see, even
// though its JSON keys stay the same.
#define HALVO_RECORD_IO_DEFINE(Record, fields)                                                              \
    Result<Record> ValueIo<Record>::read(const JsonNode& node) { return read_record(node, #Record, fields); } \
    OrderedJson ValueIo<Record>::write(const Record& value) { return write_record(value, fields); }
// Members of a full specialisation are defined without a template prefix and are ordinary
// functions, so each must be defined exactly once in the program.
HALVO_RECORD_IO_DEFINE(EmbeddingConfig, k_embedding_fields)
HALVO_RECORD_IO_DEFINE(ProviderConfig, k_provider_fields)
HALVO_RECORD_IO_DEFINE(VaultLayoutPreference, k_layout_fields)
HALVO_RECORD_IO_DEFINE(UiPreferences, k_ui_fields)
HALVO_RECORD_IO_DEFINE(TelegramConversationTurn, k_turn_fields)
HALVO_RECORD_IO_DEFINE(TelegramIntegrationConfig, k_telegram_fields)
HALVO_RECORD_IO_DEFINE(AnalyticsConfig, k_analytics_fields)
HALVO_RECORD_IO_DEFINE(ImageOptimizationConfig, k_image_optimization_fields)
HALVO_RECORD_IO_DEFINE(HalvoConfig, k_config_fields)
#undef HALVO_RECORD_IO_DEFINE

}  // namespace record_io

using record_io::ValueIo;

// The text is parsed completely before any field is looked at, so malformed JSON is reported ahead
// of a missing or mistyped member. The node carries positions from the text, which is how record
// errors get their line and column.
Result<HalvoConfig> halvo_config_from_text(std::string_view text) {
    JsonNode node = TRY(parse_json_text(text));
    return halvo_config_from_node(node);
}

// Text and parsed values both end up here, which keeps their messages the same apart from the
// position.
Result<HalvoConfig> halvo_config_from_node(const JsonNode& node) { return ValueIo<HalvoConfig>::read(node); }

// A parsed object holds each key once, so the duplicate-field refusal cannot arise on this path; a
// repeated key has to be caught while reading text.
Result<HalvoConfig> halvo_config_from_json(const nlohmann::json& value) {
    return halvo_config_from_node(JsonNode::from_json(value));
}

Result<ProviderConfig> provider_config_from_node(const JsonNode& node) { return ValueIo<ProviderConfig>::read(node); }

// Checks the provider by itself: no built-in default model is filled in and an obsolete kind is
// accepted, since both are handled by normalize_config.
Result<ProviderConfig> provider_config_from_json(const nlohmann::json& value) {
    return provider_config_from_node(JsonNode::from_json(value));
}

// The answer is either the whole list or a single error; callers never get part of the list.
Result<std::vector<ProviderConfig>> provider_configs_from_json(const nlohmann::json& value) {
    return ValueIo<std::vector<ProviderConfig>>::read(JsonNode::from_json(value));
}

// Writes the record exactly as given, without normalising it. authEnv values that are present
// appear in the result, so a caller that must not pass them on has to clear them first, as
// write_config_json does.
nlohmann::ordered_json to_json(const HalvoConfig& config) { return ValueIo<HalvoConfig>::write(config); }
nlohmann::ordered_json to_json(const EmbeddingConfig& embedding) { return ValueIo<EmbeddingConfig>::write(embedding); }
nlohmann::ordered_json to_json(const ProviderConfig& provider) { return ValueIo<ProviderConfig>::write(provider); }
nlohmann::ordered_json to_json(const UiPreferences& ui) { return ValueIo<UiPreferences>::write(ui); }
nlohmann::ordered_json to_json(const VaultLayoutPreference& preference) {
    return ValueIo<VaultLayoutPreference>::write(preference);
}
nlohmann::ordered_json to_json(const TelegramIntegrationConfig& telegram) {
    return ValueIo<TelegramIntegrationConfig>::write(telegram);
}
nlohmann::ordered_json to_json(const AnalyticsConfig& analytics) { return ValueIo<AnalyticsConfig>::write(analytics); }

// Both text forms are built from the same to_json result, so a change to a field table reaches the
// file and the command answers together.
std::string write_config_pretty(const HalvoConfig& config) { return dump_pretty(to_json(config)); }
std::string write_config_compact(const HalvoConfig& config) { return dump_compact(to_json(config)); }

}  // namespace halvo
