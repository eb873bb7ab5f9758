/*
 * Reads the run's time limit from the environment and words sizes and times for messages that name
 * a limit.
 */
#include "run_limits.h"

#include <cstdlib>

#include <fmt/format.h>

namespace halvo::sidecar {

std::chrono::milliseconds http_run_time_limit() {
    if (const char* env = std::getenv("HALVO_SIDECAR_RUN_LIMIT_MS")) {
        char* end = nullptr;
        long long value = std::strtoll(env, &end, 10);
        if (end && end != env && *end == '\0' && value > 0) return std::chrono::milliseconds(value);
    }
    return k_http_run_time_limit;
}

std::string size_text(uint64_t bytes) {
    // A larger unit is used only when it divides exactly: 65536 gives "64 KiB", 1536 stays "1536
    // bytes". Zero divides by anything, so it is excluded.
    if (bytes != 0 && bytes % (uint64_t(1) << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
    if (bytes != 0 && bytes % 1024 == 0) return fmt::format("{} KiB", bytes >> 10);
    return fmt::format("{} bytes", bytes);
}

std::string time_limit_text(std::chrono::milliseconds limit) {
    // 1800000 ms gives "30-minute", 90000 stays "90000 ms".
    if (limit.count() > 0 && limit.count() % 60000 == 0) return fmt::format("{}-minute", limit.count() / 60000);
    return fmt::format("{} ms", limit.count());
}

}  // namespace halvo::sidecar
