/*
 * Converts three configuration enumerations to and from their JSON texts. One name table per
 * enumeration serves both directions: writing indexes it by the enumerator's value, and reading
 * hands the same table to parse_variant, so accepted and written texts cannot drift apart.
 */
#include "config/halvo_config.h"

#include <array>

#include <fmt/format.h>

#include "core/variant_names.h"

namespace halvo {

namespace {

// Entries stand in the order the enumerators are declared, because the value is the index: GroqApi
// is 2 and gives "groq_api".
constexpr std::array<std::string_view, 3> k_speech_modes = {"local_whisper", "openai_api", "groq_api"};
constexpr std::array<std::string_view, 2> k_layout_ownerships = {"preserve_existing", "halvo_managed"};
constexpr std::array<std::string_view, 4> k_daily_note_formats = {"auto", "halvo", "obsidian", "logseq"};

}  // namespace

std::string_view speech_transcription_mode_text(SpeechTranscriptionMode value) {
    return k_speech_modes[static_cast<size_t>(value)];
}
std::string_view layout_ownership_text(VaultLayoutOwnership value) {
    return k_layout_ownerships[static_cast<size_t>(value)];
}
std::string_view daily_note_format_text(DailyNoteFormat value) {
    return k_daily_note_formats[static_cast<size_t>(value)];
}

Result<SpeechTranscriptionMode> parse_speech_transcription_mode(std::string_view text) {
    return parse_variant<SpeechTranscriptionMode>(text, k_speech_modes);
}
Result<VaultLayoutOwnership> parse_layout_ownership(std::string_view text) {
    return parse_variant<VaultLayoutOwnership>(text, k_layout_ownerships);
}
Result<DailyNoteFormat> parse_daily_note_format(std::string_view text) {
    return parse_variant<DailyNoteFormat>(text, k_daily_note_formats);
}

}  // namespace halvo
