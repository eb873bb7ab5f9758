// Real audio files for the tests, made by real tools: espeak-ng speaks, ffmpeg and opusenc
// convert. Each helper writes one file and throws when its tool fails, so a missing tool shows
// up as a failing test rather than a skipped one.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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

// An Ogg/Opus decompression bomb, written page by page: after the two headers (mono, 48 kHz),
// `pages` pages of 255 packets of two bytes each, every packet a TOC byte (SILK, 60 ms frames,
// code 3) and a count of two frames, both empty: 120 ms of sound from two bytes, so one page of
// 792 bytes decodes to 30.6 s. A legal file; no encoder writes one.
inline std::filesystem::path write_opus_bomb(const std::filesystem::path& out, int pages) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t r = i << 24;
            for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) ? (r << 1) ^ 0x04c11db7u : r << 1;
            t[i] = r;
        }
        return t;
    }();
    auto put = [](std::string& to, uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) to.push_back(char((value >> (8 * i)) & 0xff));
    };
    std::string file;
    auto page = [&](uint8_t flags, uint64_t granule, uint32_t sequence, const std::vector<std::string>& packets) {
        std::string head = "OggS";
        head.push_back(0);
        head.push_back(char(flags));
        put(head, granule, 8);
        put(head, 0x4861u, 4);  // serial number
        put(head, sequence, 4);
        put(head, 0, 4);  // checksum, filled in below
        std::string lacing, body;
        for (const auto& packet : packets) {
            lacing.append(packet.size() / 255, char(255));
            lacing.push_back(char(packet.size() % 255));
            body += packet;
        }
        head.push_back(char(lacing.size()));
        std::string whole = head + lacing + body;
        uint32_t crc = 0;
        for (unsigned char c : whole) crc = (crc << 8) ^ table[((crc >> 24) ^ c) & 0xff];
        for (int i = 0; i < 4; ++i) whole[22 + i] = char((crc >> (8 * i)) & 0xff);
        file += whole;
    };
    std::string opus_head = "OpusHead";
    opus_head.push_back(1);  // version
    opus_head.push_back(1);  // channels
    put(opus_head, 312, 2);  // pre-skip
    put(opus_head, 48000, 4);
    put(opus_head, 0, 2);  // output gain
    opus_head.push_back(0);  // channel mapping family
    page(0x02, 0, 0, {opus_head});
    std::string tags = "OpusTags";
    put(tags, 4, 4);
    tags += "test";
    put(tags, 0, 4);
    page(0x00, 0, 1, {tags});
    const std::vector<std::string> packets(255, std::string("\x1b\x02", 2));
    uint64_t granule = 0;
    for (int i = 0; i < pages; ++i) {
        granule += 255 * 5760;
        page(i + 1 == pages ? 0x04 : 0x00, granule, uint32_t(2 + i), packets);
    }
    std::ofstream(out, std::ios::binary) << file;
    return out;
}

}  // namespace halvo::testing
