/*
 * Converts the two layout enumerations to their stored texts and back; parsing compares against
 * the writers' own output, so each spelling lives in one place.
 */
#include "sync/layout_preference.h"

namespace halvo {

std::string_view vault_layout_mode_text(VaultLayoutMode mode) {
    switch (mode) {
    case VaultLayoutMode::PreserveExisting: return "preserve_existing";
    case VaultLayoutMode::HalvoManaged: return "halvo_managed";
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return "preserve_existing";
}

std::string_view daily_note_format_text(DailyNoteFormat format) {
    switch (format) {
    case DailyNoteFormat::Auto: return "auto";
    case DailyNoteFormat::Halvo: return "halvo";
    case DailyNoteFormat::Obsidian: return "obsidian";
    case DailyNoteFormat::Logseq: return "logseq";
    }
    return "auto";
}

std::optional<VaultLayoutMode> parse_vault_layout_mode(std::string_view text) {
    // A new mode must be added here too, or its text would not parse.
    for (auto mode : {VaultLayoutMode::PreserveExisting, VaultLayoutMode::HalvoManaged}) {
        if (vault_layout_mode_text(mode) == text) return mode;
    }
    return std::nullopt;
}

std::optional<DailyNoteFormat> parse_daily_note_format(std::string_view text) {
    for (auto format : {DailyNoteFormat::Auto, DailyNoteFormat::Halvo, DailyNoteFormat::Obsidian,
                        DailyNoteFormat::Logseq}) {
        // Exact comparison: "logseq" gives Logseq, while "Logseq" or an empty text falls through
        // to nullopt.
        if (daily_note_format_text(format) == text) return format;
    }
    return std::nullopt;
}

}  // namespace halvo
