// A failed system call as an error: the system's text for errno as it stands.
#pragma once

#include <cerrno>
#include <cstring>

#include "core/result.h"

namespace halvo {

// Call it straight after the failing call, before anything else can change errno.
inline Error errno_error() { return Error(std::strerror(errno)); }

// The same for an errno value kept from earlier.
inline Error errno_error(int code) { return Error(std::strerror(code)); }

}  // namespace halvo
