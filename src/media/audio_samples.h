// Reshaping decoded samples for the speech engines: mono 16000 Hz floats, and a 16-bit PCM WAV
// image of them for the cloud services. Pure functions and a converter object; any thread (one
// converter on one thread at a time).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace halvo {

inline constexpr uint32_t k_speech_sample_rate = 16000;

// The conversion of resample_to_16k_mono done piece by piece, so a long recording is never held
// at its own rate: the samples given in any number of pieces (a frame may be split between
// pieces) give, bit for bit, what the whole recording given at once would give.
class SpeechResampler {
public:
    SpeechResampler(uint32_t sample_rate, uint16_t channels);

    // Room for `count` output samples (see reserve_samples); only a hint. Throws what
    // vector::reserve throws.
    void reserve(size_t count);
    // The next interleaved samples of the recording.
    void push(std::span<const float> samples);
    // The samples so far, which may still change at the end (0 before any).
    size_t size() const { return m_out.size(); }
    // Ends the recording and hands over the 16000 Hz mono samples; the object is then spent.
    std::vector<float> finish();

private:
    void push_frame(float mono);

    uint32_t m_rate;
    uint16_t m_channels;
    double m_ratio;
    float m_partial_sum = 0;    // the frame being summed, when channels > 1
    uint16_t m_partial_count = 0;
    uint64_t m_frames = 0;      // mono frames taken
    float m_last = 0;           // the mono value of the newest frame
    uint64_t m_next_output = 0;  // the index of the next output sample to compute
    std::vector<float> m_out;
};

// Averages each frame of `channels` interleaved samples to one (a trailing partial frame is
// still divided by `channels`), then converts to 16000 Hz by linear interpolation with no
// filtering. 16000 Hz input is returned as the mono samples; a rate of 0 gives no samples.
std::vector<float> resample_to_16k_mono(std::span<const float> samples, uint32_t sample_rate, uint16_t channels);
// The same; 16000 Hz mono input is handed back without a copy.
std::vector<float> resample_to_16k_mono(std::vector<float>&& samples, uint32_t sample_rate, uint16_t channels);

// The 44-byte RIFF header (PCM, mono, 16000 Hz, 16 bits) followed by each sample clamped to
// -1 ... 1, scaled by 32767 and truncated toward zero.
std::string encode_wav(std::span<const float> samples);

}  // namespace halvo
