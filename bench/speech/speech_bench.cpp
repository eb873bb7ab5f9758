// Speech benchmarks:
//  - real-time factor of file transcription (local mode, generated model) on 60 s of speech,
//    against whisper.cpp's own whisper-cli with the same options on the same file (target: ours
//    within 1.15x of its time);
//  - decoding and resampling a 10-minute MP3 (time, peak memory);
//  - speech model download from a host on 127.0.0.1 (throughput, memory before and after).
//
//   speech_bench [--runs N]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "config/halvo_config.h"
#include "core/sha256.h"
#include "http/http_client.h"
#include "http/local_server.h"
#include "media/audio_decoder.h"
#include "media/audio_samples.h"
#include "speech/file_transcription.h"
#include "speech/speech_model_download.h"
#include "speech/speech_models.h"
#include "state/app_state.h"
#include "support/audio_fixtures.h"
#include "support/test_support.h"
#include "support/test_whisper_model.h"

namespace fs = std::filesystem;
using namespace halvo;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Resident memory now and at its peak, in MiB.
std::pair<double, double> memory_mib() {
    std::ifstream status("/proc/self/status");
    double rss = 0, peak = 0;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) rss = std::stod(line.substr(6)) / 1024;
        if (line.rfind("VmHWM:", 0) == 0) peak = std::stod(line.substr(6)) / 1024;
    }
    return {rss, peak};
}

void transcription_rtf(const fs::path& work, int runs) {
    const fs::path data = work / "data";
    fs::create_directories(data / "models");
    const fs::path model = speech_model_path(data, "base.en");
    halvo::testing::write_test_whisper_model(model);
    const fs::path wav = halvo::testing::speech_wav_16k(work, "minute", 60);

    HalvoConfig config;
    AppState state(data / ".halvo.json", data, DbConnection{}, config);
    std::vector<double> ours, theirs;
    std::string our_text;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        auto text = transcribe_file_worker(nullptr, state, wav);
        ours.push_back(seconds_since(start));
        if (!text.ok()) {
            fmt::print("transcription failed: {}\n", text.error().to_string());
            return;
        }
        our_text = text.value();

        start = Clock::now();
        const std::string command = halvo::testing::shell_quote(HALVO_WHISPER_CLI) + " -m " + halvo::testing::shell_quote(model.string()) +
                                    " -f " + halvo::testing::shell_quote(wav.string()) +
                                    " -t 2 -bs 1 -bo 1 -l en -sns -nfa -ng -otxt -of " +
                                    halvo::testing::shell_quote((work / "cli").string()) + " >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) {
            fmt::print("whisper-cli failed\n");
            return;
        }
        theirs.push_back(seconds_since(start));
    }
    const double a = median(ours), b = median(theirs);
    fmt::print("transcribe_file, 60 s of speech, generated model: {:.3f} s (real-time factor {:.4f})\n", a, a / 60);
    fmt::print("whisper-cli, same file and options:               {:.3f} s (real-time factor {:.4f})\n", b, b / 60);
    fmt::print("ratio ours / whisper-cli: {:.3f} (target <= 1.15) {}\n", a / b, a / b <= 1.15 ? "met" : "NOT met");
    fmt::print("  ({} characters of transcript; median of {} runs)\n", our_text.size(), runs);
}

void decode_long_mp3(const fs::path& work) {
    const fs::path wav = halvo::testing::speech_wav_16k(work, "decode", 60);
    const fs::path mp3 = work / "ten-minutes.mp3";
    halvo::testing::run_tool("ffmpeg -nostdin -y -loglevel error -stream_loop 9 -i " + halvo::testing::shell_quote(wav.string()) +
                      " -ar 44100 -ac 2 -c:a libmp3lame " + halvo::testing::shell_quote(mp3.string()));
    const auto before = memory_mib();
    auto start = Clock::now();
    auto audio = decode_audio_file(mp3);
    const double decode = seconds_since(start);
    if (!audio.ok()) {
        fmt::print("decode failed: {}\n", audio.error().to_string());
        return;
    }
    start = Clock::now();
    auto mono = resample_to_16k_mono(audio.value().samples, audio.value().sample_rate, audio.value().channels);
    const double resample = seconds_since(start);
    const auto after = memory_mib();
    fmt::print("10-minute 44.1 kHz stereo MP3 ({:.1f} MB): decode {:.3f} s, resample {:.3f} s, {} samples at 16 kHz; "
               "peak memory {:.0f} MiB (was {:.0f})\n",
               double(fs::file_size(mp3)) / 1e6, decode, resample, mono.size(), after.second, before.second);
}

// Bytes made on the fly, so the host holds none of them.
char model_byte(size_t i) { return char((i * 2654435761u) >> 13); }

void download_throughput(const fs::path& work) {
    constexpr size_t k_size = size_t(256) << 20;
    std::string digest;
    {
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        EVP_DigestInit_ex(context, EVP_sha1(), nullptr);
        std::vector<char> block(1 << 20);
        for (size_t offset = 0; offset < k_size; offset += block.size()) {
            for (size_t i = 0; i < block.size(); ++i) block[i] = model_byte(offset + i);
            EVP_DigestUpdate(context, block.data(), block.size());
        }
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context, out, &length);
        EVP_MD_CTX_free(context);
        digest = hex_lower(std::string_view(reinterpret_cast<const char*>(out), length));
    }
    halvo::testing::LocalServer server;
    server.server().Get("/model.bin", [](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(k_size, "application/octet-stream", [](size_t offset, size_t length, httplib::DataSink& sink) {
            std::vector<char> piece(std::min<size_t>(length, 1 << 16));
            for (size_t i = 0; i < piece.size(); ++i) piece[i] = model_byte(offset + i);
            sink.write(piece.data(), piece.size());
            return true;
        });
    });
    const auto before = memory_mib();
    SpeechModelFetch fetch{server.url("/model.bin"), digest, work / "models" / "ggml-base.en.bin", {}};
    auto start = Clock::now();
    auto fetched = fetch_speech_model(HttpClient(), fetch);
    const double elapsed = seconds_since(start);
    const auto after = memory_mib();
    if (!fetched.ok()) {
        fmt::print("download failed: {}\n", fetched.error().to_string());
        return;
    }
    fmt::print("model download, {} MiB from 127.0.0.1 with SHA-1 check: {:.2f} s, {:.0f} MiB/s; resident memory "
               "{:.0f} -> {:.0f} MiB, peak {:.0f} -> {:.0f} MiB\n",
               k_size >> 20, elapsed, double(k_size >> 20) / elapsed, before.first, after.first, before.second,
               after.second);
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 3;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    halvo::testing::TempDir work;
    try {
        download_throughput(work.path());
        decode_long_mp3(work.path());
        transcription_rtf(work.path(), runs);
    } catch (const std::exception& e) {
        fmt::print("benchmark failed: {}\n", e.what());
        return 1;
    }
    return 0;
}
