/*
 * Checks a fixed-size queue of float samples: push reports how many samples it accepted and drops
 * the rest, and drain takes out what is stored, oldest first. Most tests push and drain in turn on
 * one thread, with counting values that make a lost or moved sample show up. The last one runs a
 * producer and a consumer thread at the same time.
 */
#include "audio_input/sample_ring.h"

#include <algorithm>
#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace halvo {
namespace {

std::vector<float> counting(float first, size_t count) {
    std::vector<float> out(count);
    std::iota(out.begin(), out.end(), first);
    return out;
}

TEST(SampleRing, PushAndDrainAcrossTheEnd) {
    struct Case {
        const char* name;
        size_t capacity;
        std::vector<size_t> pushes;  // buffer sizes pushed, each followed by a drain
        std::vector<size_t> drained;
    };
    // In the second case the first push takes 6 of 8 places, so the next one has two left before
    // the end and puts its other four at the start. A push of 10 into 4 keeps values 0 to 3; next
    // still moves on by 10, so the following push holds 10, 11 and 12.
    const Case cases[] = {
        {"fits", 8, {3, 5}, {3, 5}},
        {"wraps around the end", 8, {6, 6, 6}, {6, 6, 6}},
        {"exactly full", 4, {4, 4}, {4, 4}},
        {"empty buffer", 4, {0, 2}, {0, 2}},
        {"larger than the ring keeps the head", 4, {10, 3}, {4, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SampleRing ring(c.capacity);
        float next = 0;
        for (size_t i = 0; i < c.pushes.size(); ++i) {
            auto samples = counting(next, c.pushes[i]);
            next += float(c.pushes[i]);
            EXPECT_EQ(ring.push(samples), c.drained[i]);
            auto out = ring.drain();
            EXPECT_EQ(out, std::vector<float>(samples.begin(), samples.begin() + ptrdiff_t(c.drained[i])));
        }
        EXPECT_TRUE(ring.drain().empty());
    }
}

TEST(SampleRing, FullRingDropsTheRestOfABuffer) {
    SampleRing ring(capture_ring_capacity(4, 1));  // 40 samples
    ASSERT_EQ(ring.capacity(), 40u);
    push_samples_to_ring(ring, counting(0, 30));
    push_samples_to_ring(ring, counting(30, 30));  // 10 fit, 20 are dropped
    push_samples_to_ring(ring, counting(60, 5));   // all dropped: the ring is full
    EXPECT_EQ(ring.drain(), counting(0, 40));
    push_samples_to_ring(ring, counting(100, 3));  // room again after the drain
    EXPECT_EQ(ring.drain(), counting(100, 3));
}

TEST(SampleRing, CapacityIsTenSecondsOfDeviceAudio) {
    EXPECT_EQ(capture_ring_capacity(44100, 2), 882000u);
    EXPECT_EQ(capture_ring_capacity(16000, 1), 160000u);
}

TEST(SampleRing, SixteenBitSamplesAreScaledBy32767) {
    SampleRing ring(16);
    // The divisor is 32767 for both signs, so -32768 comes out slightly below -1 (about -1.00003)
    // and is not clamped.
    const int16_t samples[] = {0, 32767, -32767, -32768, 16384};
    on_input_audio_i16(ring, samples);
    auto out = ring.drain();
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[1], 1.0f);
    EXPECT_EQ(out[2], -1.0f);
    EXPECT_FLOAT_EQ(out[3], float(-32768 / 32767.0));
    EXPECT_FLOAT_EQ(out[4], float(16384 / 32767.0));
    const float floats[] = {0.25f, -0.5f};
    on_input_audio_f32(ring, floats);
    EXPECT_EQ(ring.drain(), std::vector<float>({0.25f, -0.5f}));
}

// A producer that never waits and a consumer draining as it goes: with room for everything,
// every sample arrives once and in order, whatever the interleaving.
TEST(SampleRing, ProducerAndConsumerThreadsLoseAndReorderNothing) {
    constexpr size_t k_total = 2'000'000;
    constexpr size_t k_buffer = 257;  // not a divisor of the capacity, so pushes wrap mid-buffer
    SampleRing ring(4096);
    std::atomic<bool> done{false};
    std::vector<float> received;
    received.reserve(k_total);
    std::thread consumer([&] {
        while (true) {
            // Read before the drain on purpose. If done were read afterwards, the producer could
            // push its last samples and set it between an empty drain and the check, and the loop
            // would end without them.
            const bool finished = done.load(std::memory_order_acquire);
            auto part = ring.drain();
            received.insert(received.end(), part.begin(), part.end());
            if (finished && part.empty()) break;
        }
    });
    // Samples are counters modulo 2^24 so a float holds each exactly.
    std::vector<float> buffer(k_buffer);
    size_t sent = 0;
    while (sent < k_total) {
        const size_t count = std::min(k_buffer, k_total - sent);
        for (size_t i = 0; i < count; ++i) buffer[i] = float((sent + i) % (1u << 24));
        // A nearly full ring takes only part of the buffer, so the remainder is offered again
        // until all of it is in; dropping it here would break the count.
        size_t pushed = 0;
        while (pushed < count) pushed += ring.push({buffer.data() + pushed, count - pushed});
        sent += count;
    }
    // The release store pairs with the consumer's acquire load: once the consumer sees done, it
    // also sees the pushes made before it.
    done.store(true, std::memory_order_release);
    consumer.join();
    ASSERT_EQ(received.size(), k_total);
    for (size_t i = 0; i < k_total; ++i)
        if (received[i] != float(i % (1u << 24))) FAIL() << "sample " << i << " is " << received[i];
}

}  // namespace
}  // namespace halvo
