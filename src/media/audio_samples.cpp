#include "media/audio_samples.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "media/sample_buffer.h"

namespace halvo {

namespace {

// The mono value of frame `index`: its samples summed in order and divided by `channels`; a
// trailing partial frame is still divided by the full count.
float mono_at(std::span<const float> samples, size_t channels, size_t index) {
    const size_t start = index * channels;
    const size_t end = std::min(samples.size(), start + channels);
    float sum = 0;
    for (size_t i = start; i < end; ++i) sum += samples[i];
    return sum / float(channels);
}

std::vector<float> down_mix(std::span<const float> samples, uint16_t channels) {
    if (channels < 2) return {samples.begin(), samples.end()};
    const size_t frames = (samples.size() + channels - 1) / channels;
    std::vector<float> mono;
    reserve_samples(mono, frames);
    for (size_t f = 0; f < frames; ++f) mono.push_back(mono_at(samples, channels, f));
    return mono;
}

// Linear interpolation to 16000 Hz of `frames` mono values read through `mono`. The down-mix is
// done on the fly, so a long multi-channel recording never needs a mono copy next to it.
template <typename Mono>
std::vector<float> interpolate(size_t frames, uint32_t sample_rate, Mono mono) {
    const double ratio = double(k_speech_sample_rate) / double(sample_rate);
    const double wanted = std::floor(double(frames) * ratio);
    const uint64_t length = wanted >= double(std::numeric_limits<uint64_t>::max())
                                ? std::numeric_limits<uint64_t>::max()
                                : uint64_t(wanted);
    std::vector<float> out;
    reserve_samples(out, length);
    const size_t last = frames - 1;
    for (uint64_t i = 0; i < length; ++i) {
        const double pos = double(i) / ratio;
        const size_t idx = std::min(size_t(pos), last);
        const size_t next = std::min(idx + 1, last);
        const float frac = float(pos - double(idx));
        out.push_back((1.0f - frac) * mono(idx) + frac * mono(next));
    }
    return out;
}

void put_u32(std::string& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(char((value >> shift) & 0xff));
}

void put_u16(std::string& out, uint16_t value) {
    out.push_back(char(value & 0xff));
    out.push_back(char(value >> 8));
}

}  // namespace

std::vector<float> resample_to_16k_mono(std::span<const float> samples, uint32_t sample_rate, uint16_t channels) {
    if (sample_rate == k_speech_sample_rate) return down_mix(samples, channels);
    // A rate of 0 would ask for an endless output.
    if (sample_rate == 0 || samples.empty()) return {};
    if (channels < 2) return interpolate(samples.size(), sample_rate, [&](size_t i) { return samples[i]; });
    return interpolate((samples.size() + channels - 1) / channels, sample_rate,
                       [&](size_t i) { return mono_at(samples, channels, i); });
}

std::vector<float> resample_to_16k_mono(std::vector<float>&& samples, uint32_t sample_rate, uint16_t channels) {
    if (sample_rate == k_speech_sample_rate && channels < 2) return std::move(samples);
    return resample_to_16k_mono(std::span<const float>(samples), sample_rate, channels);
}

std::string encode_wav(std::span<const float> samples) {
    const uint32_t data_bytes = uint32_t(2 * samples.size());
    std::string out;
    out.reserve(44 + size_t(data_bytes));
    out += "RIFF";
    put_u32(out, data_bytes + 36);
    out += "WAVEfmt ";
    put_u32(out, 16);
    put_u16(out, 1);
    put_u16(out, 1);
    put_u32(out, k_speech_sample_rate);
    put_u32(out, k_speech_sample_rate * 2);
    put_u16(out, 2);
    put_u16(out, 16);
    out += "data";
    put_u32(out, data_bytes);
    for (float sample : samples) {
        // A NaN would make the integer conversion undefined.
        float scaled = std::isnan(sample) ? 0.0f : std::clamp(sample, -1.0f, 1.0f) * 32767.0f;
        scaled = std::clamp(scaled, -32768.0f, 32767.0f);
        put_u16(out, uint16_t(int16_t(scaled)));
    }
    return out;
}

}  // namespace halvo
