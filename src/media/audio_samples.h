// Reshaping decoded samples for the speech engines: mono 16000 Hz floats, and a 16-bit PCM WAV
// image of them for the cloud services. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace halvo {

inline constexpr uint32_t k_speech_sample_rate = 16000;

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
