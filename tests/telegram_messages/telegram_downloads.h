// What the bot left in a temporary folder: its downloads are named "halvo_telegram_...". Tests give
// the bot a temporary folder of its own (TMPDIR), so other tests' downloads do not count.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace halvo::testing {

inline std::vector<std::string> telegram_downloads(const std::filesystem::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().starts_with("halvo_telegram_")) found.push_back(entry.path().string());
    return found;
}

}  // namespace halvo::testing
