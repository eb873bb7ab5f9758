// The speech commands: the model catalogue and the selected model's file, its download and
// removal, whether the configured engine can run, file transcription and live dictation.
#pragma once

namespace halvo {

class CommandTable;

// list_speech_models, speech_model_info, download_speech_model (a task), delete_speech_model,
// is_speech_available, transcribe_file, start_speech, stop_speech.
void register_speech_commands(CommandTable& table);

}  // namespace halvo
