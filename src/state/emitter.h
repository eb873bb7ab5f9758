// The emit helper: sends a named event with a JSON payload to the UI.
//
// The shell implements it for its windows, the command-line tool by printing, tests by
// recording. A failure to send is returned, and callers in commands ignore it: an event that
// cannot be delivered never fails a command.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace halvo {

class Emitter {
public:
    virtual ~Emitter() = default;
    // `payload_json` is compact JSON text. Called from any thread; implementations serialise.
    virtual Result<void> emit(std::string_view event, std::string_view payload_json) = 0;
};

// An emitter that drops every event (headless parts that have no UI).
class NullEmitter final : public Emitter {
public:
    Result<void> emit(std::string_view, std::string_view) override { return {}; }
};

// Writes the payload compactly, keeping member order, and emits it.
Result<void> emit_event(Emitter& emitter, std::string_view event, const nlohmann::ordered_json& payload);

}  // namespace halvo
