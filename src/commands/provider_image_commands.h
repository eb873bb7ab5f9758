// `prepare_provider_attachments_for_send`: what each image attachment will send to a provider,
// resolved in advance so that the page can show it before the message goes.
#pragma once

namespace halvo {

class CommandTable;

void register_provider_image_commands(CommandTable& table);

}  // namespace halvo
