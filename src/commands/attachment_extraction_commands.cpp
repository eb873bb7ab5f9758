/*
 * Adds the commands that store an attachment's extraction and report its status. Both updates go
 * through extract_attachment with the same input type: one reads that input from the page, the
 * other builds it from plain text. Arguments are read before the state is fetched, so a malformed
 * argument is the error reported first.
 */
#include "commands/attachment_extraction_commands.h"

#include "attachment_extraction/extraction_job.h"
#include "commands/attachment_sync_commands.h"
#include "commands/command_table.h"
#include "state/app_state.h"

namespace halvo {

void register_attachment_extraction_commands(CommandTable& table) {
    table.add("update_attachment_extraction", CommandRun::Call, [](CommandInputs& in) -> Result<nlohmann::ordered_json> {
        auto input = TRY(in.record<UpdateAttachmentExtractionInput>("input", read_update_extraction_input));
        auto state = TRY(in.state<AppState>("state"));
        auto status = TRY(extract_attachment(*state, input, attachment_source_note_creator()));
        return extraction_status_value(status);
    });
    table.add("update_attachment_text", CommandRun::Call, [](CommandInputs& in) -> Result<nlohmann::ordered_json> {
        UpdateAttachmentExtractionInput input;
        input.attachmentId = TRY(in.string("attachmentId"));
        input.text = TRY(in.string("text"));
        // The text alone is stored: no source note is asked for, and no note creator is passed to
        // extract_attachment below.
        input.createSourceNote = false;
        // The user's text is the finished result, so the status is set here and not taken from the
        // page.
        input.extractionStatus = "completed";
        auto state = TRY(in.state<AppState>("state"));
        TRY(extract_attachment(*state, input));
        return nullptr;
    });
    table.add("get_attachment_extraction_status", CommandRun::Call, [](CommandInputs& in) -> Result<nlohmann::ordered_json> {
        auto attachment_id = TRY(in.string("attachmentId"));
        auto state = TRY(in.state<AppState>("state"));
        auto status = TRY(attachment_extraction_status(*state, attachment_id));
        if (!status) return nullptr;
        return extraction_status_value(*status);
    });
}

}  // namespace halvo
