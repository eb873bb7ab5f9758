/*
 * Connects the page's speech commands to the speech models, file transcription and live dictation.
 * The two commands that describe models build their JSON here from the selected model and the app
 * data directory; the others hand the managed state on and answer with null, a value or an error.
 * Starting dictation needs both the app state and the speech state, while stopping it needs the
 * speech state alone.
 */
#include "commands/speech_commands.h"

#include <system_error>

#include "commands/command_table.h"
#include "speech/file_transcription.h"
#include "speech/live_dictation.h"
#include "speech/speech_model_download.h"
#include "speech/speech_models.h"
#include "state/app_state.h"
#include "state/managed_state.h"

namespace halvo {

namespace {

using ordered_json = nlohmann::ordered_json;

// The selection is read once, before the loop, so all entries are compared with the same id.
// `active` and `downloaded` are independent: the selected model may have no file yet. A selected
// id that is not in the catalogue leaves each entry inactive.
ordered_json speech_model_list(const AppState& state) {
    const std::string selected = selected_speech_model(state);
    ordered_json list = ordered_json::array();
    for (const auto& entry : k_speech_models) {
        ordered_json item;
        item["active"] = entry.id == selected;
        item["downloaded"] = is_speech_model_downloaded(state.app_data_dir, entry.id);
        item["id"] = entry.id;
        item["label"] = entry.label;
        item["sizeMb"] = entry.size_mb;
        list.push_back(std::move(item));
    }
    return list;
}

// The path is filled in even when the file is absent, so `exists` has to be checked before using
// it. A `sizeMb` of 0 can mean no file, a size that could not be read, or a file under one million
// bytes.
ordered_json speech_model_info(const AppState& state) {
    const std::string selected = selected_speech_model(state);
    const auto path = speech_model_path(state.app_data_dir, selected);
    const bool exists = is_speech_model_downloaded(state.app_data_dir, selected);
    uintmax_t size_mb = 0;
    if (exists) {
        // With the error_code form, a file that disappears after the check above leaves the size
        // at 0 instead of throwing.
        std::error_code ec;
        const uintmax_t bytes = std::filesystem::file_size(path, ec);
        // Decimal megabytes, rounded down: 1,999,999 bytes gives 1.
        if (!ec) size_mb = bytes / 1'000'000;
    }
    ordered_json info;
    info["exists"] = exists;
    info["modelId"] = selected;
    info["path"] = path.string();
    info["sizeMb"] = size_mb;
    return info;
}

}  // namespace

void register_speech_commands(CommandTable& table) {
    table.add("list_speech_models", CommandRun::Call, [](CommandInputs& in) -> Result<ordered_json> {
        auto state = TRY(in.state<AppState>("state"));
        return speech_model_list(*state);
    });
    table.add("speech_model_info", CommandRun::Call, [](CommandInputs& in) -> Result<ordered_json> {
        auto state = TRY(in.state<AppState>("state"));
        return speech_model_info(*state);
    });
    // The null answer comes after the download call has returned, and a failure there becomes this
    // command's error.
    table.add("download_speech_model", CommandRun::Task, [](CommandInputs& in) -> Result<ordered_json> {
        auto state = TRY(in.state<AppState>("state"));
        TRY(download_selected_speech_model(in.app(), *state));
        return nullptr;
    });
    // Takes no model id from the page: what is deleted follows from the state at the time of the
    // call.
    table.add("delete_speech_model", CommandRun::Call, [](CommandInputs& in) -> Result<ordered_json> {
        auto state = TRY(in.state<AppState>("state"));
        TRY(delete_selected_speech_model(*state));
        return nullptr;
    });
    // An engine that cannot run is an ordinary answer here, not an error.
    table.add("is_speech_available", CommandRun::Call, [](CommandInputs& in) -> Result<ordered_json> {
        auto state = TRY(in.state<AppState>("state"));
        return check_speech_available(*state);
    });
    table.add("transcribe_file", CommandRun::Call, [](CommandInputs& in) -> Result<ordered_json> {
        auto state = TRY(in.state<AppState>("state"));
        auto path = TRY(in.string("filePath"));
        return TRY(transcribe_file(&in.app(), *state, path));
    });
    // The SpeechState passed here is the same managed object that stop_speech fetches later, which
    // is how the two commands meet.
    table.add("start_speech", CommandRun::Call, [](CommandInputs& in) -> Result<ordered_json> {
        auto state = TRY(in.state<AppState>("state"));
        auto speech = TRY(in.state<SpeechState>("speechState"));
        TRY(start_speech(in.app_ptr(), *speech, *state));
        return nullptr;
    });
    table.add("stop_speech", CommandRun::Call, [](CommandInputs& in) -> Result<ordered_json> {
        auto speech = TRY(in.state<SpeechState>("speechState"));
        stop_speech(*speech);
        return nullptr;
    });
}

}  // namespace halvo
