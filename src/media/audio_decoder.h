// Reads an audio or video file as 32-bit float samples, handed on as they are decoded.
//
// Files named "*.ogg" or "*.oga" (lower case) are tried first as Ogg/Opus through libopus; when
// that attempt fails for any reason but the length limit the file goes to FFmpeg, like every
// other file. A few compressed bytes can stand for hours of sound, so nothing here holds more
// than the caller's sink keeps, and decoding stops once the recording passes a length limit.
// Blocking; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"

namespace halvo {

// The longest recording decoded: a whole lecture or meeting fits, and its 16 kHz mono samples
// (922 MB) still fit beside the speech model on a machine that runs one. Longer files (or a
// few kilobytes of empty Opus frames claiming hours) are refused while decoding.
inline constexpr std::chrono::seconds k_max_audio_duration = std::chrono::hours(4);

struct AudioFormat {
    uint32_t sample_rate = 0;  // frames per second
    uint16_t channels = 0;     // samples per frame
    // The length the container announces, in seconds (0 when it does not say); only a hint for
    // reserving room, never more than the length limit.
    double announced_seconds = 0;
};

// Receives what a decoder makes, on the decoding thread.
class AudioSink {
public:
    virtual ~AudioSink() = default;
    // Once before the first samples (also for a file that has none). Called again when the
    // decoding starts over with the general decoder: what came before is to be dropped.
    virtual void begin(const AudioFormat& format) = 0;
    // The next interleaved samples (a frame may be split between calls). May throw
    // std::bad_alloc, which ends the decoding with "decode error: out of memory".
    virtual void write(std::span<const float> samples) = 0;
};

struct DecodedAudio {
    std::vector<float> samples;  // interleaved: one sample per channel in each frame
    uint32_t sample_rate = 0;    // frames per second
    uint16_t channels = 0;       // samples per frame
};

// Decodes the file into `sink`. Errors (FFmpeg's or the system's own description in the
// placeholder): "cannot open file: {}", "unsupported format: {}", "no audio tracks found",
// "unknown sample rate", "cannot create decoder: {}", "read error: {}", "decode error: {}",
// and "audio is longer than the {N}-hour limit" (minutes or seconds for a limit that is not
// whole hours) as soon as the decoded samples pass `max_duration` at the file's rate, before
// the sink is given them. An error of the Opus attempt is never answered, but for the limit.
Result<void> decode_audio_stream(const std::filesystem::path& path, AudioSink& sink,
                                 std::chrono::seconds max_duration = k_max_audio_duration);

// The whole recording at the file's own rate and channel count (4 bytes per sample), with the
// errors of decode_audio_stream.
Result<DecodedAudio> decode_audio_file(const std::filesystem::path& path,
                                       std::chrono::seconds max_duration = k_max_audio_duration);

// The recording as the speech engines take it: mono 16000 Hz, converted while decoding as
// resample_to_16k_mono would convert the whole recording, so only the 16 kHz samples are held.
// Errors: those of decode_audio_stream.
Result<std::vector<float>> decode_audio_16k_mono(const std::filesystem::path& path,
                                                 std::chrono::seconds max_duration = k_max_audio_duration);

// The Ogg/Opus attempt alone: 48000 Hz, the header's channel count (1 or 2), every decoded sample
// kept (pre-skip and output gain are not applied). Its errors say which check failed, for
// example "not an Opus stream: no OpusHead"; decode_audio_stream drops them.
Result<DecodedAudio> decode_ogg_opus_file(const std::filesystem::path& path,
                                          std::chrono::seconds max_duration = k_max_audio_duration);

// The general decoder alone (FFmpeg), with the errors of decode_audio_stream.
Result<DecodedAudio> decode_with_ffmpeg(const std::filesystem::path& path,
                                        std::chrono::seconds max_duration = k_max_audio_duration);

}  // namespace halvo
