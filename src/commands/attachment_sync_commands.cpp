/*
 * Connects the attachment synchronisation to the code that makes source notes and image
 * derivatives, and starts it in two ways. A page's command runs it within the call, while a change
 * of notes folder queues it as a task. Both build a fresh set of hooks and pass it to
 * run_portable_attachment_sync with the managed AppState. The hooks mostly adapt results, dropping
 * a value that is not wanted or turning "nothing changed" into an empty optional.
 */
#include "commands/attachment_sync_commands.h"

#include <cstdio>

#include "attachment_import/attachment_source_note.h"
#include "commands/command_table.h"
#include "config/resolve_in_dir.h"
#include "state/app_handle.h"
#include "image_optimization/derivative_upkeep.h"
#include "image_optimization/image_optimizer.h"
#include "state/app_state.h"

namespace halvo {

AttachmentSyncHooks attachment_sync_hooks() {
    AttachmentSyncHooks hooks;
    hooks.needs_source_note = [](const AttachmentRow& row) { return needs_source_note(row); };
    hooks.create_source_note = [](AppState& state, const std::string& attachment_id) -> Result<void> {
        TRY(create_attachment_source_note(state, attachment_id));
        return {};
    };
    hooks.image_optimization_enabled_by_env = [] { return image_optimization_enabled_by_env(); };
    // The synchronisation has no time limit: the derivative is made on its own thread.
    hooks.ensure_image_derivative = [](const std::filesystem::path& vault, const LoadedPortableAttachment& attachment)
        -> Result<std::optional<PortableAttachmentRecord>> {
        auto ensured = TRY(ensure_image_derivative(vault, attachment.record, attachment.text, attachment.segments,
                                                   ImageOptimizationMode::Inline));
        // An unchanged record is answered as an empty optional, so the receiver can tell a new
        // record from no change without comparing the two itself.
        if (ensured == attachment.record) return std::optional<PortableAttachmentRecord>{};
        return std::optional<PortableAttachmentRecord>(std::move(ensured));
    };
    return hooks;
}

CreateSourceNote attachment_source_note_creator() {
    return [](AppState& state, const std::string& attachment_id) -> Result<std::optional<std::string>> {
        auto note = TRY(create_attachment_source_note(state, attachment_id));
        // No note is passed on as an empty optional, not as an error.
        if (!note) return std::optional<std::string>{};
        return std::optional<std::string>(note->pageId);
    };
}

// The hook in place is copied into the new one before the assignment replaces it, so earlier
// behaviour stays in the chain. Calling this twice would therefore queue two tasks for one change.
void sync_attachments_when_notes_dir_changes(const std::shared_ptr<AppHandle>& app) {
    // Until the next start, search and answers showed the previous vault's attachments and none
    // of the new one's.
    app->hooks().notes_dir_changed = [before = app->hooks().notes_dir_changed,
                                      weak = std::weak_ptr<AppHandle>(app)](const std::filesystem::path& notes_dir) {
        if (before) before(notes_dir);
        auto handle = weak.lock();
        if (!handle) return;
        // Captures the weak pointer and not `handle`, so a waiting task does not keep the
        // application alive; it has to lock again when it runs.
        handle->tasks().spawn([weak, notes_dir] {
            auto handle = weak.lock();
            auto state = handle ? handle->states().get<AppState>() : nullptr;
            if (!state) return;
            // A later move has a task of its own.
            auto config = state->copy_config();
            // If the folder moves to A and then to B before A's task runs, that task finds B
            // configured and stops. A configuration that cannot be read also ends the task,
            // without a message.
            if (!config.ok() || resolve_in_dir(config->notesDir, state->app_data_dir) != notes_dir) return;
            if (auto synced = run_portable_attachment_sync(*state, attachment_sync_hooks()); !synced.ok()) {
                std::fprintf(stderr, "attachment sync error: %s\n", synced.error().message().c_str());
                std::fflush(stderr);
            }
        });
    };
}

void register_attachment_sync_commands(CommandTable& table) {
    table.add("sync_portable_attachments", CommandRun::Call, [](CommandInputs& in) -> Result<nlohmann::ordered_json> {
        auto state = TRY(in.state<AppState>("state"));
        TRY(run_portable_attachment_sync(*state, attachment_sync_hooks()));
        return nullptr;
    });
}

}  // namespace halvo
