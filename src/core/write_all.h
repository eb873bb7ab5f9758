// Writing a whole buffer to a descriptor, through short writes and interrupted calls.
#pragma once

#include <string_view>

#include "core/result.h"

namespace halvo {

// Error: the system's text for the failed write.
Result<void> write_all(int fd, std::string_view bytes);

}  // namespace halvo
