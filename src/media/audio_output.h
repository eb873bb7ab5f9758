// What the two decoders write through (not for use outside the media decoders): the caller's
// sink behind the length limit, and the decoders' own entry points.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "core/result.h"
#include "media/audio_decoder.h"

namespace halvo {

// "4-hour", "90-minute" or "45-second": the limit as its error names it.
std::string duration_limit_words(std::chrono::seconds limit);

class AudioOutput {
public:
    AudioOutput(AudioSink& sink, std::chrono::seconds max_duration) : m_sink(sink), m_max_duration(max_duration) {}

    // Passes the format on (the announced length capped at the limit) and sets the limit in
    // samples at its rate and channel count.
    void begin(AudioFormat format);
    bool begun() const { return m_begun; }

    // Hands the samples on, unless they would take the recording past the limit: then the error
    // "audio is longer than the {N}-hour limit" and nothing is handed on. "decode error: out of
    // memory" when the sink cannot keep them.
    Result<void> write(std::span<const float> samples);

    // The limit ended the decoding.
    bool over_limit() const { return m_over_limit; }

private:
    AudioSink& m_sink;
    std::chrono::seconds m_max_duration;
    uint64_t m_max_samples = 0;
    uint64_t m_written = 0;
    bool m_begun = false;
    bool m_over_limit = false;
};

// The decoders behind decode_ogg_opus_file and decode_with_ffmpeg; each calls begin() on `out`
// before its first samples and by its successful end.
Result<void> decode_ogg_opus_into(const std::filesystem::path& path, AudioOutput& out);
Result<void> decode_ffmpeg_into(const std::filesystem::path& path, AudioOutput& out);

}  // namespace halvo
