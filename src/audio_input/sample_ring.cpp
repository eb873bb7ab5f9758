#include "audio_input/sample_ring.h"

#include <algorithm>

namespace halvo {

SampleRing::SampleRing(size_t capacity) : m_buffer(std::max<size_t>(capacity, 1)) {}

size_t SampleRing::push(std::span<const float> samples) {
    const uint64_t head = m_head.load(std::memory_order_relaxed);
    const uint64_t tail = m_tail.load(std::memory_order_acquire);
    const size_t room = m_buffer.size() - size_t(head - tail);
    const size_t count = std::min(room, samples.size());
    const size_t start = size_t(head % m_buffer.size());
    const size_t first = std::min(count, m_buffer.size() - start);
    std::copy_n(samples.begin(), first, m_buffer.begin() + ptrdiff_t(start));
    std::copy_n(samples.begin() + ptrdiff_t(first), count - first, m_buffer.begin());
    // Release: the consumer that sees the new head also sees the samples written above.
    m_head.store(head + count, std::memory_order_release);
    return count;
}

std::vector<float> SampleRing::drain() {
    const uint64_t tail = m_tail.load(std::memory_order_relaxed);
    const uint64_t head = m_head.load(std::memory_order_acquire);
    const size_t count = size_t(head - tail);
    std::vector<float> out(count);
    const size_t start = size_t(tail % m_buffer.size());
    const size_t first = std::min(count, m_buffer.size() - start);
    std::copy_n(m_buffer.begin() + ptrdiff_t(start), first, out.begin());
    std::copy_n(m_buffer.begin(), count - first, out.begin() + ptrdiff_t(first));
    // Release: the producer may reuse these places only after they were copied out.
    m_tail.store(tail + count, std::memory_order_release);
    return out;
}

size_t capture_ring_capacity(uint32_t sample_rate, uint16_t channels) {
    return size_t(sample_rate) * channels * 10;
}

void push_samples_to_ring(SampleRing& ring, std::span<const float> samples) { ring.push(samples); }

void on_input_audio_f32(SampleRing& ring, std::span<const float> samples) noexcept { push_samples_to_ring(ring, samples); }

void on_input_audio_i16(SampleRing& ring, std::span<const int16_t> samples) noexcept {
    try {
        std::vector<float> converted(samples.size());
        std::transform(samples.begin(), samples.end(), converted.begin(),
                       [](int16_t s) { return float(s / 32767.0); });
        push_samples_to_ring(ring, converted);
    } catch (...) {
        // Out of memory in the audio thread: this buffer is lost, as a full ring would lose it.
    }
}

}  // namespace halvo
