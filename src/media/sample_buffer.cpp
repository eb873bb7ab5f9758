#include "media/sample_buffer.h"

#include <sys/mman.h>

#include <cstdint>

namespace halvo {

namespace {

constexpr size_t k_huge_page = size_t(2) << 20;
// Above glibc's largest dynamic mmap threshold, so the block is a mapping of its own and the
// advice cannot reach a neighbour's memory.
constexpr size_t k_min_advised_bytes = size_t(32) << 20;

}  // namespace

void reserve_samples(std::vector<float>& samples, size_t count) {
    if (count <= samples.capacity()) return;
    samples.reserve(count);
    const size_t bytes = samples.capacity() * sizeof(float);
    if (bytes < k_min_advised_bytes) return;
    const auto start = reinterpret_cast<uintptr_t>(samples.data());
    const uintptr_t first = (start + k_huge_page - 1) & ~uintptr_t(k_huge_page - 1);
    const uintptr_t end = (start + bytes) & ~uintptr_t(k_huge_page - 1);
    // Only a hint: a kernel without huge pages refuses it and the buffer works as before.
    if (end > first) (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

}  // namespace halvo
