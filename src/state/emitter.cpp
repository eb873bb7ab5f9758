/*
 * Serialises the payload to text first, then returns the emitter's own result unchanged.
 */
#include "state/emitter.h"

#include "core/json_reader.h"

namespace halvo {

Result<void> emit_event(Emitter& emitter, std::string_view event, const nlohmann::ordered_json& payload) {
    return emitter.emit(event, dump_compact(payload));
}

}  // namespace halvo
