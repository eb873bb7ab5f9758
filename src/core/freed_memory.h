// Handing back to the system the memory a finished job freed, so that a process that indexed a
// large vault once does not keep the peak of that job while it idles.
#pragma once

#include <cstddef>

namespace halvo {

// The allocator's thresholds that limit_kept_free_memory fixes.
inline constexpr size_t k_trim_threshold = 16 * 1024 * 1024;
inline constexpr size_t k_mmap_threshold = 32 * 1024 * 1024;

// Fixes the allocator's thresholds for the rest of the process. Left to itself, the allocator
// raises its trim threshold to twice the largest mapped block freed so far, up to 64 MiB; every
// thread's arena then keeps that much free at its end, which release_freed_memory cannot return.
// Fixed, an arena keeps at most k_trim_threshold there, and blocks below k_mmap_threshold still
// come from the arenas, as once the moving threshold has risen. A lower trim threshold slows a
// large sync: its threads would give memory back and fault it in again note after note.
// Call once, at the start of main, before other threads run.
void limit_kept_free_memory();

// Returns to the system the free memory the allocator keeps inside every thread's arena: what a
// thread frees stays in its arena for its next allocations, so what a job's threads held at their
// peak (hundreds of megabytes for the first index of a large vault) would stay with the process
// until it ends. Call it where a job that held much memory at once ends, once that memory is
// freed; not after small work: it walks the free lists of every arena, holding each arena's lock
// meanwhile. Any thread. Never fails.
void release_freed_memory();

}  // namespace halvo
