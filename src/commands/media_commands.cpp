/*
 * Both commands read `url` and hand it, with the application, to the function that does the work;
 * the page result is returned as it comes, the audio result is converted to JSON.
 */
#include "commands/media_commands.h"

#include "commands/command_table.h"
#include "media/page_fetch.h"
#include "media/youtube_audio.h"

namespace halvo {

void register_media_commands(CommandTable& table) {
    table.add("fetch_url", CommandRun::Task, [](CommandInputs& in) -> Result<nlohmann::ordered_json> {
        auto url = TRY(in.string("url"));
        return fetch_url_task(in.app(), url);
    });
    table.add("extract_youtube_audio", CommandRun::Task, [](CommandInputs& in) -> Result<nlohmann::ordered_json> {
        auto url = TRY(in.string("url"));
        auto audio = TRY(extract_youtube_audio_task(in.app(), url));
        return to_json(audio);
    });
}

}  // namespace halvo
