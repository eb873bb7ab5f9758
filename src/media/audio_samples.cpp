#include "media/audio_samples.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace halvo {

namespace {

std::vector<float> down_mix(std::span<const float> samples, uint16_t channels) {
    if (channels < 2) return {samples.begin(), samples.end()};
    std::vector<float> mono;
    mono.reserve((samples.size() + channels - 1) / channels);
    for (size_t start = 0; start < samples.size(); start += channels) {
        float sum = 0;
        for (size_t i = start; i < std::min(samples.size(), start + channels); ++i) sum += samples[i];
        mono.push_back(sum / float(channels));
    }
    return mono;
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
    std::vector<float> mono = down_mix(samples, channels);
    if (sample_rate == k_speech_sample_rate) return mono;
    // A rate of 0 would ask for an endless output.
    if (sample_rate == 0 || mono.empty()) return {};
    const double ratio = double(k_speech_sample_rate) / double(sample_rate);
    const double wanted = std::floor(double(mono.size()) * ratio);
    const uint64_t length = wanted >= double(std::numeric_limits<uint64_t>::max())
                                ? std::numeric_limits<uint64_t>::max()
                                : uint64_t(wanted);
    std::vector<float> out;
    out.reserve(length);
    const size_t last = mono.size() - 1;
    for (uint64_t i = 0; i < length; ++i) {
        const double pos = double(i) / ratio;
        const size_t idx = std::min(size_t(pos), last);
        const size_t next = std::min(idx + 1, last);
        const float frac = float(pos - double(idx));
        out.push_back((1.0f - frac) * mono[idx] + frac * mono[next]);
    }
    return out;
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
