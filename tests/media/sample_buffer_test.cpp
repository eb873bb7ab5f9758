/*
 * Reserving room for samples must grow the capacity without touching the content, and must mark
 * only large blocks for huge pages. Whether a block was marked is read back from the kernel's own
 * listing of this process's mappings, so that part depends on Linux.
 */
#include "media/sample_buffer.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace halvo {
namespace {

// The VmFlags line of the mapping in /proc/self/smaps that holds `address`.
std::string mapping_flags(const void* address) {
    std::ifstream smaps("/proc/self/smaps");
    const auto at = reinterpret_cast<uintptr_t>(address);
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        uintptr_t start = 0, end = 0;
        char dash = 0;
        std::istringstream range(line);
        // A mapping's header line starts with a hexadecimal range such as 7f00-7f80. Detail lines
        // fail this parse, so they leave the last header's answer in place.
        if (range >> std::hex >> start >> dash >> end && dash == '-') {
            inside = start <= at && at < end;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            return line;
        }
    }
    return {};
}

TEST(ReserveSamples, LargeBuffersAreOfferedHugePagesAndKeepTheirContent) {
    struct Case {
        const char* name;
        size_t count;
        bool advised;
    };
    // Counts are in floats of four bytes: 1 << 20 of them take 4 MiB and 12 << 20 take 48 MiB.
    const Case cases[] = {
        {"small buffer left alone", size_t(1) << 20, false},
        {"48 MiB buffer advised", size_t(12) << 20, true},
    };
    const bool kernel_has_huge_pages = std::filesystem::exists("/sys/kernel/mm/transparent_hugepage/enabled");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> samples = {0.5f, -0.5f};
        reserve_samples(samples, c.count);
        ASSERT_GE(samples.capacity(), c.count);
        EXPECT_EQ(samples, (std::vector<float>{0.5f, -0.5f}));
        // This stays within the reserved capacity, so the vector does not reallocate and the block
        // checked below is the one that was reserved.
        samples.resize(c.count, 0.25f);
        EXPECT_EQ(samples[1], -0.5f);
        EXPECT_EQ(samples[c.count - 1], 0.25f);
        if (!kernel_has_huge_pages) continue;
        // Four MiB in is past the first 2 MiB boundary of the block.
        const std::string flags = mapping_flags(samples.data() + (size_t(1) << 20));
        // The hg flag marks a mapping advised to use huge pages; the leading space ties the match
        // to the start of a flag.
        EXPECT_EQ(flags.find(" hg") != std::string::npos, c.advised) << flags;
    }
}

TEST(ReserveSamples, NeverShrinks) {
    std::vector<float> samples(100, 1.0f);
    const size_t capacity = samples.capacity();
    reserve_samples(samples, 10);
    EXPECT_EQ(samples.capacity(), capacity);
    EXPECT_EQ(samples.size(), 100u);
}

}  // namespace
}  // namespace halvo
