// The envelope of one page-bridge message, {cmd, args} as JSON text, read without losing what
// the command's argument readers must see.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace halvo {

struct BridgeMessage {
    std::string command;
    // The "args" member as compact JSON text with every member kept in order, repeated keys
    // included, so they reach the argument readers, which refuse them; "{}" when the message has
    // no "args".
    std::string args_text;
    // The same arguments as a value (for a repeated key the last one wins), for the shell's own
    // plugin operations.
    nlohmann::json args;
};

// Error "invalid bridge message" when the text is not JSON, not an object, or has no string
// "cmd". The first "cmd" and the first "args" member count.
Result<BridgeMessage> decode_bridge_message(std::string_view text);

}  // namespace halvo
