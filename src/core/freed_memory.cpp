#include "core/freed_memory.h"

#include <malloc.h>

namespace halvo {

void limit_kept_free_memory() {
    // Setting one threshold stops the allocator from moving either, so both are set.
    ::mallopt(M_TRIM_THRESHOLD, int(k_trim_threshold));
    ::mallopt(M_MMAP_THRESHOLD, int(k_mmap_threshold));
}

void release_freed_memory() {
    // Pad 0: keep nothing spare at the top of the heap; the next large job asks the system again.
    ::malloc_trim(0);
}

}  // namespace halvo
