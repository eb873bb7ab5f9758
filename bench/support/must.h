// Ends a benchmark at the first failed step: its figures would mean nothing after it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/result.h"

namespace halvo::bench {

template <typename T>
T must(Result<T> result, const char* what) {
    if (!result.ok()) {
        std::fprintf(stderr, "%s failed: %s\n", what, result.error().to_string().c_str());
        std::exit(1);
    }
    return std::move(result).release_value();
}

inline void must(Result<void> result, const char* what) {
    if (!result.ok()) {
        std::fprintf(stderr, "%s failed: %s\n", what, result.error().to_string().c_str());
        std::exit(1);
    }
}

}  // namespace halvo::bench
