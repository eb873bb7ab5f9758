// The capture a browser hands over: the JSON body of POST /capture.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace halvo {

// Every field optional; null and a missing key mean the same.
struct CaptureRequest {
    std::optional<std::string> kind;
    std::optional<std::string> url;
    std::optional<std::string> title;
    std::optional<std::string> content;
    std::optional<std::string> selection;
    std::optional<std::string> byline;
    std::optional<std::string> siteName;
    std::optional<std::string> excerpt;
    std::optional<std::vector<std::string>> tags;
    std::optional<bool> open;
};

// Reads an object with the keys above (others ignored), or an array of exactly ten values in
// that order. Errors (each followed by " at line L column C"): the JSON reader's, "duplicate
// field `{key}`", "invalid type: {found}, expected a string" (a sequence, a boolean),
// "invalid length {n}, expected struct CaptureRequest with 10 elements", and "invalid type:
// {found}, expected struct CaptureRequest" for any other value.
Result<CaptureRequest> read_capture_request(std::string_view body);

}  // namespace halvo
