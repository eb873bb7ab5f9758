// Real audio files for the tests, made by real tools: espeak-ng speaks, ffmpeg and opusenc
// convert. Each helper writes one file and throws when its tool fails, so a missing tool shows
// up as a failing test rather than a skipped one.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace halvo::testing {

inline std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

inline void run_tool(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// espeak-ng's own output: mono 16-bit PCM at 22050 Hz.
inline std::filesystem::path speak_to_wav(const std::filesystem::path& out, std::string_view text) {
    run_tool("espeak-ng -w " + shell_quote(out.string()) + " " + shell_quote(text));
    return out;
}

// ffmpeg -i in {options} out (bit-exact, no metadata, so outputs are the same on every run).
inline std::filesystem::path ffmpeg_convert(const std::filesystem::path& in, const std::filesystem::path& out,
                                            std::string_view options) {
    run_tool("ffmpeg -nostdin -y -loglevel error -i " + shell_quote(in.string()) + " -map_metadata -1 -fflags +bitexact " +
             std::string(options) + " " + shell_quote(out.string()));
    return out;
}

// Ogg/Opus as a voice recorder writes it (48000 Hz inside).
inline std::filesystem::path opus_encode(const std::filesystem::path& wav, const std::filesystem::path& out) {
    run_tool("opusenc --quiet " + shell_quote(wav.string()) + " " + shell_quote(out.string()));
    return out;
}

// Speech of about `seconds` (the sentence spoken again and again), 16 kHz mono 16-bit WAV.
inline std::filesystem::path speech_wav_16k(const std::filesystem::path& dir, std::string_view name, int seconds) {
    std::string text;
    for (int i = 0; i < seconds / 3 + 1; ++i) text += "The quick brown fox jumps over the lazy dog. ";
    auto spoken = speak_to_wav(dir / (std::string(name) + ".spoken.wav"), text);
    return ffmpeg_convert(spoken, dir / (std::string(name) + ".wav"),
                          "-ar 16000 -ac 1 -c:a pcm_s16le -af apad -t " + std::to_string(seconds));
}

}  // namespace halvo::testing
