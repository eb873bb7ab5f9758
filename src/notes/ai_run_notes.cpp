/*
 * Builds a note from a stored AI run and hands it to the note writer. Saving first copies the run,
 * and where needed the indexed hash, out of the database, then checks the run, parses its
 * references and puts the request together. The file is written only after the database callback
 * has returned. The section helpers work on text alone: one detects an existing sources heading so
 * that the other's output is not added twice.
 */
#include "notes/ai_run_notes.h"

#include <fmt/format.h>

#include "core/json_reader.h"
#include "core/time_format.h"
#include "core/text_trim.h"
#include "notes/notes_clock.h"
#include "notes/page_queries.h"
#include "notes/unicode_text.h"
#include "parser/note_lines.h"
#include "runs/ai_run_records.h"

namespace halvo {

namespace {

// Only the exact length passes, so "### Sources" and "## Sources:" are refused. Folding A to Z by
// hand keeps the comparison independent of the locale.
bool is_sources_heading(std::string_view line) {
    constexpr std::string_view k_heading = "## sources";
    if (line.size() != k_heading.size()) return false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != k_heading[i]) return false;
    }
    return true;
}

struct LoadedRun {
    AiRunRecord run;
    std::optional<std::string> indexed_hash;
};

}  // namespace

bool has_sources_section(std::string_view text) {
    size_t start = 0;
    // The bound includes the size, so the empty line after a final line feed is looked at too: for
    // "x\n" the second round starts at 2, finds no line feed and ends the loop.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (is_sources_heading(trim_white_space(line))) return true;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return false;
}

Result<std::vector<SourceRef>> parse_source_refs_json(std::string_view text) {
    const JsonNode node = TRY(parse_json_text(text));
    return source_refs_from_json(node);
}

std::optional<std::string> format_sources_section(std::vector<SourceRef> refs) {
    refs = normalize_source_refs(std::move(refs));
    if (refs.empty()) return std::nullopt;
    std::string out = "## Sources\n";
    for (const auto& ref : refs) {
        // The line feed comes before each entry, which leaves a blank line under the heading and
        // none at the end: a page labelled Plan gives "## Sources\n\n- [[Plan]]".
        out += ref.pageId ? fmt::format("\n- [[{}]]", ref.label) : fmt::format("\n- {}", ref.label);
        if (ref.locatorLabel) out += fmt::format(" \u2014 {}", *ref.locatorLabel);
        if (ref.eventDate) out += fmt::format(" \u2014 event date: {}", *ref.eventDate);
        // A reference with both a url and a file path shows only the url.
        if (ref.url)
            out += fmt::format(" ({})", *ref.url);
        else if (ref.filePath)
            out += fmt::format(" ([asset]({}))", *ref.filePath);
    }
    return out;
}

Result<NotePage> save_ai_run_to_note(AppState& state, const SaveAiRunToNoteInput& input) {
    // An absent replaceBody compares unequal to true, so an existing note is appended to by
    // default. A reviewed body replaces the old one even when replaceBody is false.
    const bool append = input.pageId && !input.reviewedBody && input.replaceBody != true;
    const bool unchecked_replace = input.pageId && !append && !input.expectedHash;
    LoadedRun loaded = TRY(state.with_db([&](sqlite3& db) -> Result<LoadedRun> {
        auto run = TRY(load_ai_run(db, input.runId));
        if (!run) return Error(fmt::format("run not found: {}", input.runId));
        LoadedRun out{std::move(*run), std::nullopt};
        if (unchecked_replace) {
            // The hash the index holds stands in for the one the UI did not send.
            auto record = TRY(file_record_by_page_id(db, *input.pageId));
            if (record) out.indexed_hash = record->content_hash;
        }
        return out;
    }));
    const AiRunRecord& run = loaded.run;
    if (run.status != "completed") return Error("run is not completed");
    const std::string answer(run.assistant_response ? trim_white_space(*run.assistant_response) : std::string_view());
    // This holds even when a reviewed body is given: a run whose response is only white space
    // saves nothing.
    if (answer.empty()) return Error("run has no assistant response");

    std::vector<SourceRef> refs;
    if (run.source_refs_json) {
        // References that do not parse count as none, so the answer is still saved, without the
        // section and the synthesis entries.
        auto parsed = parse_source_refs_json(*run.source_refs_json);
        if (parsed.ok()) refs = normalize_source_refs(std::move(parsed.value()));
    }

    NoteWrite request;
    request.title = input.title;
    request.page_type = input.pageType;
    request.body = answer;
    if (!refs.empty()) {
        // A reviewed body, set further down, takes the place of the answer together with any
        // section added here; the extra entries below stay in either case.
        if (!has_sources_section(request.body))
            if (auto section = format_sources_section(refs)) request.body += "\n\n" + *section;
        request.extra["halvo_role"] = "synthesis";
        request.extra["halvo_last_synthesized_at"] = format_rfc3339(notes_now());
    }
    // An update reads the body's "\r\n" itself (in_line_ending_of): converting here too would take
    // the "\r" of a line that ends "\r\r\n".
    if (input.reviewedBody) request.body = input.pageId ? *input.reviewedBody : crlf_to_lf(*input.reviewedBody);
    request.page_id = input.pageId;
    request.append = append;
    // The UI's hash wins. The indexed one is loaded only for a replacement sent without a hash, so
    // an append or a new note without one carries none.
    request.expected_hash = input.expectedHash ? input.expectedHash : loaded.indexed_hash;
    return write_note_file(state, std::move(request));
}

}  // namespace halvo
