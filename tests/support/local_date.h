// Today's date on this machine, worked out apart from the code under test.
#pragma once

#include <ctime>
#include <string>

namespace halvo::testing {

// "%Y-%m-%d" of now, in local time.
inline std::string local_date_today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

}  // namespace halvo::testing
