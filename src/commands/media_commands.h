// The commands of fetched pages and downloaded video audio.
#pragma once

namespace halvo {

class CommandTable;

// fetch_url (task: the fetched page, or the fetch's error text) and extract_youtube_audio (task:
// {filePath, title}, or the downloader's error text).
void register_media_commands(CommandTable& table);

}  // namespace halvo
