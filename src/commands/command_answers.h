// Small shapes of a command's answer that handler files share.
#pragma once

#include <utility>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace halvo {

// The result with its error cut down to the outermost text, for bodies whose inner context is
// not wanted in the log either.
template <typename T>
Result<T> outermost(Result<T> result) {
    if (!result.ok()) return Error(result.error().message());
    return result;
}

// Null for a body that answers nothing; its error as it is.
inline Result<nlohmann::ordered_json> null_answer(Result<void> done) {
    if (!done.ok()) return done.error();
    return nullptr;
}

}  // namespace halvo
