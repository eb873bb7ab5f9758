/*
 * Holds a decoder to the length limit on its way to the sink: begin() turns the limit into a
 * sample count and write() checks each piece against it before passing it on.
 */
#include "media/audio_output.h"

#include <algorithm>
#include <new>

#include <fmt/format.h>

namespace halvo {

std::string duration_limit_words(std::chrono::seconds limit) {
    const auto seconds = limit.count();
    // The largest whole unit wins: 7200 gives "2-hour", 5400 "90-minute".
    if (seconds > 0 && seconds % 3600 == 0) return fmt::format("{}-hour", seconds / 3600);
    if (seconds > 0 && seconds % 60 == 0) return fmt::format("{}-minute", seconds / 60);
    return fmt::format("{}-second", seconds);
}

void AudioOutput::begin(AudioFormat format) {
    const double limit_seconds = double(std::max<int64_t>(0, m_max_duration.count()));
    format.announced_seconds = std::clamp(format.announced_seconds, 0.0, limit_seconds);
    // Four hours of 48000 Hz stereo allow 14400 × 48000 × 2 = 1,382,400,000 samples; a negative
    // limit counts as 0.
    m_max_samples = uint64_t(std::max<int64_t>(0, m_max_duration.count())) * format.sample_rate *
                    std::max<uint16_t>(1, format.channels);
    m_written = 0;
    m_begun = true;
    m_sink.begin(format);
}

Result<void> AudioOutput::write(std::span<const float> samples) {
    if (m_written + samples.size() > m_max_samples) {
        m_over_limit = true;
        return Error("audio is longer than the " + duration_limit_words(m_max_duration) + " limit");
    }
    m_written += samples.size();
    try {
        m_sink.write(samples);
    } catch (const std::bad_alloc&) {
        return Error("decode error: out of memory");
    }
    return {};
}

}  // namespace halvo
