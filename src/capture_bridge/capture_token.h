// The capture bridge's per-install token: what a program without a browser origin must present
// as "Authorization: Bearer {token}" to write a capture.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace halvo {

// The token in "capture-token" of the data folder: created on first use as 64 lowercase hex
// digits of 32 random bytes, mode 0600. Errors: reading or creating the file ("capture token
// {path}: {system text}"), or a file that holds no such token ("capture token {path} is malformed").
Result<std::string> load_or_create_capture_token(const std::filesystem::path& data_dir);

// Compares in time that depends only on the lengths, so the token cannot be guessed byte by byte.
bool capture_token_matches(std::string_view expected, std::string_view given);

}  // namespace halvo
