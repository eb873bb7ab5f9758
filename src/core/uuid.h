// Random identifiers from the system's secure random source.
#pragma once

#include <string>

namespace halvo {

// A version-4 UUID, lowercase, with hyphens (8-4-4-4-12). Throws std::runtime_error when the
// random source fails (memory exhausted), as an allocation would throw std::bad_alloc.
std::string uuid_v4();

// The first 16 hexadecimal digits of uuid_v4() without its hyphens.
std::string uuid_v4_hex16();

}  // namespace halvo
