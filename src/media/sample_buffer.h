// Room for long recordings held whole in memory (decoded samples, their 16 kHz copy).
#pragma once

#include <cstddef>
#include <vector>

namespace halvo {

// Reserves room for `count` floats. A buffer of at least 32 MiB (which the allocator maps on its
// own) is also offered to the kernel for huge pages, so filling it takes a fault per 2 MiB
// rather than per 4 KiB; the kernel may decline. Throws what vector::reserve throws.
void reserve_samples(std::vector<float>& samples, size_t count);

}  // namespace halvo
