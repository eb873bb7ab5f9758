// Reads an audio or video file into interleaved 32-bit float samples at the file's own rate and
// channel count.
//
// Files named "*.ogg" or "*.oga" (lower case) are tried first as Ogg/Opus through libopus; when
// that attempt fails for any reason the file goes to FFmpeg, like every other file. The whole
// recording is held in memory (4 bytes per sample). Blocking; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/result.h"

namespace halvo {

struct DecodedAudio {
    std::vector<float> samples;  // interleaved: one sample per channel in each frame
    uint32_t sample_rate = 0;    // frames per second
    uint16_t channels = 0;       // samples per frame
};

// Errors (FFmpeg's or the system's own description in the placeholder):
//   "cannot open file: {}", "unsupported format: {}", "no audio tracks found",
//   "unknown sample rate", "cannot create decoder: {}", "read error: {}", "decode error: {}".
// An error of the Opus attempt is never answered.
Result<DecodedAudio> decode_audio_file(const std::filesystem::path& path);

// The Ogg/Opus attempt alone: 48000 Hz, the header's channel count (1 or 2), every decoded sample
// kept (pre-skip and output gain are not applied). Its errors say which check failed, for
// example "not an Opus stream: no OpusHead"; decode_audio_file drops them.
Result<DecodedAudio> decode_ogg_opus_file(const std::filesystem::path& path);

// The general decoder alone (FFmpeg), with the errors of decode_audio_file.
Result<DecodedAudio> decode_with_ffmpeg(const std::filesystem::path& path);

}  // namespace halvo
