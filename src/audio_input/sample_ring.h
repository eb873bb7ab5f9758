// The capture ring: a fixed-size, lock-free queue of 32-bit float samples between exactly one
// producer (the audio callback) and one consumer (the dictation thread), interleaved as the
// device delivers them.
//
// Threads: push from one thread and drain from one other thread at the same time; nothing else
// is safe. Neither side ever waits or allocates in push.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace halvo {

class SampleRing {
public:
    // Room for `capacity` samples (at least one).
    explicit SampleRing(size_t capacity);
    SampleRing(const SampleRing&) = delete;
    SampleRing& operator=(const SampleRing&) = delete;

    size_t capacity() const { return m_buffer.size(); }

    // Appends as many of `samples` as there is room for, in order; the rest is dropped. Answers
    // how many were appended. Producer only.
    size_t push(std::span<const float> samples);

    // Takes every sample now in the ring, oldest first. Consumer only.
    std::vector<float> drain();

private:
    std::vector<float> m_buffer;
    // Both count samples since the start and only grow; head - tail is the fill.
    alignas(64) std::atomic<uint64_t> m_head{0};  // written by the producer
    alignas(64) std::atomic<uint64_t> m_tail{0};  // written by the consumer
};

// Ten seconds of device audio: rate × channels × 10 samples.
size_t capture_ring_capacity(uint32_t sample_rate, uint16_t channels);

// Appends what fits, drops the rest of the buffer (a full ring loses new audio, never old).
void push_samples_to_ring(SampleRing& ring, std::span<const float> samples);

// The data callbacks of the input stream: float samples are pushed as they are; each signed
// 16-bit sample s becomes s ÷ 32767.0 in a temporary buffer first. Never throw.
void on_input_audio_f32(SampleRing& ring, std::span<const float> samples) noexcept;
void on_input_audio_i16(SampleRing& ring, std::span<const int16_t> samples) noexcept;

}  // namespace halvo
