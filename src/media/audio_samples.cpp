#include "media/audio_samples.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "media/sample_buffer.h"

namespace halvo {

namespace {

// The output length for `frames` mono frames: floor(frames × 16000 / rate), saturated.
uint64_t output_length(uint64_t frames, double ratio) {
    const double wanted = std::floor(double(frames) * ratio);
    return wanted >= double(std::numeric_limits<uint64_t>::max()) ? std::numeric_limits<uint64_t>::max()
                                                                  : uint64_t(wanted);
}

void put_u32(std::string& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(char((value >> shift) & 0xff));
}

void put_u16(std::string& out, uint16_t value) {
    out.push_back(char(value & 0xff));
    out.push_back(char(value >> 8));
}

}  // namespace

SpeechResampler::SpeechResampler(uint32_t sample_rate, uint16_t channels)
    : m_rate(sample_rate), m_channels(channels), m_ratio(double(k_speech_sample_rate) / double(sample_rate)) {}

void SpeechResampler::reserve(size_t count) { reserve_samples(m_out, count); }

void SpeechResampler::push(std::span<const float> samples) {
    // A rate of 0 would ask for an endless output.
    if (m_rate == 0) return;
    if (m_channels < 2) {
        for (float sample : samples) push_frame(sample);
        return;
    }
    // Each frame's samples summed in order and divided by the channel count.
    for (float sample : samples) {
        m_partial_sum += sample;
        if (++m_partial_count < m_channels) continue;
        push_frame(m_partial_sum / float(m_channels));
        m_partial_sum = 0;
        m_partial_count = 0;
    }
}

// Linear interpolation with no filtering: output i lies at position i × rate / 16000 between two
// frames. Each output is made as soon as both its frames are in, so only the newest two frames
// are kept; those past the last frame wait for finish().
void SpeechResampler::push_frame(float mono) {
    const float previous = m_last;
    m_last = mono;
    const uint64_t newest = m_frames++;
    if (m_rate == k_speech_sample_rate) {
        m_out.push_back(mono);
        return;
    }
    for (;;) {
        const double pos = double(m_next_output) / m_ratio;
        const auto idx = uint64_t(pos);
        if (idx + 1 > newest) return;
        const float frac = float(pos - double(idx));
        m_out.push_back((1.0f - frac) * previous + frac * mono);
        ++m_next_output;
    }
}

std::vector<float> SpeechResampler::finish() {
    // A trailing partial frame is still divided by the full channel count.
    if (m_partial_count > 0) {
        push_frame(m_partial_sum / float(m_channels));
        m_partial_count = 0;
    }
    if (m_rate == 0 || m_rate == k_speech_sample_rate || m_frames == 0) return std::move(m_out);
    // Outputs made while frames were still coming may pass the final length; the missing ones
    // lie on the last frame, which stands for its missing neighbour.
    const uint64_t length = output_length(m_frames, m_ratio);
    if (m_out.size() > length) m_out.resize(size_t(length));
    const uint64_t last = m_frames - 1;
    for (uint64_t i = m_out.size(); i < length; ++i) {
        const double pos = double(i) / m_ratio;
        const float frac = float(pos - double(last));
        m_out.push_back((1.0f - frac) * m_last + frac * m_last);
    }
    return std::move(m_out);
}

std::vector<float> resample_to_16k_mono(std::span<const float> samples, uint32_t sample_rate, uint16_t channels) {
    if (sample_rate == 0 || samples.empty()) return {};
    SpeechResampler resampler(sample_rate, channels);
    const uint64_t frames = channels < 2 ? samples.size() : (samples.size() + channels - 1) / channels;
    const uint64_t length = sample_rate == k_speech_sample_rate
                                ? frames
                                : output_length(frames, double(k_speech_sample_rate) / double(sample_rate));
    // One more: the output after the last whole step may be made before the end cuts it off.
    resampler.reserve(size_t(std::min<uint64_t>(length, std::numeric_limits<size_t>::max() - 1)) + 1);
    resampler.push(samples);
    return resampler.finish();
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
