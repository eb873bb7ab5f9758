// Speech benchmarks:
//  - real-time factor of file transcription (local mode, generated model) on 60 s of speech,
//    against whisper.cpp's own whisper-cli with the same options on the same file (target: ours
//    within 1.15x of its time);
//  - decoding and resampling a 10-minute MP3 (time, peak memory);
//  - speech model download from a host on 127.0.0.1 (throughput, memory before and after).
//
//   speech_bench [--runs N] [--transcription-only]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <span>
#include <string>
#include <thread>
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
#include "speech/whisper_engine.h"
#include "state/app_state.h"
#include "support/audio_fixtures.h"
#include "support/test_support.h"
#include "support/test_whisper_model.h"
#include "../support/timing.h"

namespace fs = std::filesystem;
using namespace halvo;
using halvo::bench::Clock;
using halvo::bench::seconds_since;

namespace {

// Sorts its own copy. An odd count gives the middle value, an even one the upper of the two: index
// 1 of 3, index 2 of 4. Needs at least one value.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Resident memory now and at its peak, in MiB.
std::pair<double, double> memory_mib() {
    // The kernel writes lines such as "VmRSS:   204800 kB". Both labels are 6 characters long;
    // stod skips the blanks and stops at the unit, so this one gives 200 MiB. A figure whose line
    // is absent stays 0.
    std::ifstream status("/proc/self/status");
    double rss = 0, peak = 0;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) rss = std::stod(line.substr(6)) / 1024;
        if (line.rfind("VmHWM:", 0) == 0) peak = std::stod(line.substr(6)) / 1024;
    }
    return {rss, peak};
}

// This machine has no hardware counters (and valgrind cannot run FFmpeg's libraries), so next to
// wall time the comparison counts CPU seconds and page faults, which a loaded machine shifts less.
struct Cost {
    // Not filled by usage_so_far; measure sets it from the steady clock.
    double wall = 0;
    double cpu = 0;     // user + system seconds
    double faults = 0;  // minor page faults
};

// This process's threads (RUSAGE_SELF) or its waited-for children (RUSAGE_CHILDREN) so far.
Cost usage_so_far(int who) {
    rusage usage{};
    getrusage(who, &usage);
    // Joins seconds and microseconds: 1 s and 500,000 us are 1.5.
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return {0, seconds(usage.ru_utime) + seconds(usage.ru_stime), double(usage.ru_minflt)};
}

// Takes the median of each field on its own, so the three figures may come from different runs.
Cost median(const std::vector<Cost>& costs) {
    std::vector<double> wall, cpu, faults;
    for (const Cost& cost : costs) {
        wall.push_back(cost.wall);
        cpu.push_back(cost.cpu);
        faults.push_back(cost.faults);
    }
    return {median(wall), median(cpu), median(faults)};
}

// Runs the step once and answers the difference of two usage readings. RUSAGE_SELF covers all
// threads of the process, so CPU time can exceed wall time. RUSAGE_CHILDREN counts a child only
// after it has been waited for, so such a step must wait for its child.
template <typename Step>
Cost measure(int who, Step step) {
    const Cost before = usage_so_far(who);
    const auto start = Clock::now();
    step();
    // Read before the wall clock is stopped, so the wall time includes this one short call.
    const Cost after = usage_so_far(who);
    return {seconds_since(start), after.cpu - before.cpu, after.faults - before.faults};
}

// Where a job's time goes: the same steps the worker takes, one by one.
void transcription_steps(const fs::path& data, const fs::path& wav, int runs) {
    std::vector<Cost> decode, resample, load, on_caller, on_new_thread;
    // Indexed by block first and run second, so each block gets a median over the runs.
    std::vector<std::vector<Cost>> blocks;
    for (int i = 0; i < runs; ++i) {
        // Declared outside the measured step, because the next step reads it. The samples and the
        // model context below follow the same pattern.
        DecodedAudio audio;
        decode.push_back(measure(RUSAGE_SELF, [&] { audio = MUST(decode_audio_file(wav)); }));
        std::vector<float> samples;
        resample.push_back(measure(RUSAGE_SELF, [&] {
            samples = resample_to_16k_mono(audio.samples, audio.sample_rate, audio.channels);
        }));
        SpeechContext context;
        load.push_back(measure(RUSAGE_SELF, [&] { context = MUST(load_whisper_model(data, "base.en")); }));
        // The last block takes what is left. With 70 samples and blocks of 30, the offsets 0, 30
        // and 60 give lengths 30, 30 and 10.
        for (size_t offset = 0, k = 0; offset < samples.size(); offset += k_whisper_block_samples, ++k) {
            const auto block = std::span(samples).subspan(offset, std::min(k_whisper_block_samples, samples.size() - offset));
            // Adds the entry during the first run; later runs find it there.
            if (blocks.size() <= k) blocks.emplace_back();
            blocks[k].push_back(measure(RUSAGE_SELF, [&] { (void)run_whisper(context, block); }));
        }
        // The job transcribes on a thread of its own, whose allocations come from another malloc
        // arena than the calling thread's.
        on_caller.push_back(
            measure(RUSAGE_SELF, [&] { (void)transcribe_samples_chunked(nullptr, samples, data, "base.en"); }));
        // Starting and joining the thread are inside the measured step, so they count as part of
        // its cost.
        on_new_thread.push_back(measure(RUSAGE_SELF, [&] {
            std::thread thread([&] { (void)transcribe_samples_chunked(nullptr, samples, data, "base.en"); });
            thread.join();
        }));
    }
    auto show = [](const char* step, const std::vector<Cost>& costs) {
        const Cost cost = median(costs);
        fmt::print("  {:<26} wall {:.3f} s, cpu {:.3f} s, {:.0f} page faults\n", step, cost.wall, cost.cpu, cost.faults);
    };
    fmt::print("steps of one job (medians of {} runs):\n", runs);
    show("decode (FFmpeg, WAV)", decode);
    show("resample", resample);
    show("load model", load);
    // The formatted label is a temporary that lives until the call ends, so its c_str() stays
    // valid inside show.
    for (size_t k = 0; k < blocks.size(); ++k) show(fmt::format("30 s block {}", k + 1).c_str(), blocks[k]);
    show("load + blocks, caller", on_caller);
    show("load + blocks, new thread", on_new_thread);
}

void transcription_rtf(const fs::path& work, int runs) {
    const fs::path data = work / "data";
    fs::create_directories(data / "models");
    // The path comes from the same helper for both sides: the worker finds the model by name in
    // the data directory, and whisper-cli gets the path as an argument.
    const fs::path model = speech_model_path(data, "base.en");
    halvo::testing::write_test_whisper_model(model);
    const fs::path wav = halvo::testing::speech_wav_16k(work, "minute", 60);

    HalvoConfig config;
    AppState state(data / ".halvo.json", data, DbConnection{}, config);
    std::vector<Cost> ours, theirs;
    std::string our_text;
    // Goes through the shell, so each path is quoted. The transcript is written under the work
    // directory and console output is dropped, which keeps it out of the benchmark's own report.
    const std::string command = halvo::testing::shell_quote(HALVO_WHISPER_CLI) + " -m " +
                                halvo::testing::shell_quote(model.string()) + " -f " +
                                halvo::testing::shell_quote(wav.string()) +
                                " -t 2 -bs 1 -bo 1 -l en -sns -nfa -ng -otxt -of " +
                                halvo::testing::shell_quote((work / "cli").string()) + " >/dev/null 2>&1";
    // The two programs take turns, so a change in the machine's load during the benchmark falls on
    // both.
    for (int i = 0; i < runs; ++i) {
        // Result needs a content from the start; the measured step replaces this placeholder.
        Result<std::string> text = Error("not run");
        // The worker runs inside this process, hence RUSAGE_SELF here and RUSAGE_CHILDREN for the
        // command below.
        ours.push_back(measure(RUSAGE_SELF, [&] { text = transcribe_file_worker(nullptr, state, wav); }));
        if (!text.ok()) {
            fmt::print("transcription failed: {}\n", text.error().to_string());
            return;
        }
        our_text = text.value();

        int status = 0;
        // std::system returns after waiting for the shell, which is what makes the child's usage
        // visible to the second reading.
        theirs.push_back(measure(RUSAGE_CHILDREN, [&] { status = std::system(command.c_str()); }));
        if (status != 0) {
            fmt::print("whisper-cli failed\n");
            return;
        }
    }
    const Cost a = median(ours), b = median(theirs);
    // Starts at zero, so a failed getloadavg prints 0.0.
    double load[3] = {};
    (void)getloadavg(load, 3);
    // The real-time factor divides by the 60 s length of the audio made above, so 3 s of work
    // print as 0.0500. Both numbers must change together.
    auto show = [](const char* who, const Cost& cost) {
        fmt::print("{:<49} wall {:.3f} s (real-time factor {:.4f}), cpu {:.3f} s, {:.0f} page faults\n", who,
                   cost.wall, cost.wall / 60, cost.cpu, cost.faults);
    };
    show("transcribe_file, 60 s of speech, generated model:", a);
    show("whisper-cli, same file and options:", b);
    // Below 1 means ours was faster. 2.2 s against 2.0 s is a ratio of 1.100, which meets the
    // target; only the wall ratio is judged.
    fmt::print("ratio ours / whisper-cli: wall {:.3f}, cpu {:.3f}, page faults {:.3f} (target: wall <= 1.15) {}\n",
               a.wall / b.wall, a.cpu / b.cpu, a.faults / b.faults, a.wall / b.wall <= 1.15 ? "met" : "NOT met");
    fmt::print("  ({} characters of transcript; medians of {} runs, alternating; load average {:.1f})\n",
               our_text.size(), runs, load[0]);
    // Runs last and on the same files, to split the total above into its steps.
    transcription_steps(data, wav, runs);
}

// Times decoding and resampling apart, each with its own Cost, and reports the memory peak after
// both.
void decode_long_mp3(const fs::path& work) {
    const fs::path wav = halvo::testing::speech_wav_16k(work, "decode", 60);
    const fs::path mp3 = work / "ten-minutes.mp3";
    // -stream_loop 9 plays the input nine more times after the first, so 60 s of speech become 600
    // s.
    halvo::testing::run_tool("ffmpeg -nostdin -y -loglevel error -stream_loop 9 -i " + halvo::testing::shell_quote(wav.string()) +
                      " -ar 44100 -ac 2 -c:a libmp3lame " + halvo::testing::shell_quote(mp3.string()));
    // Read after ffmpeg has finished. The peak is the highest of the process's whole life, so the
    // later figure rises only if this step needs more than anything before it.
    const auto before = memory_mib();
    Result<DecodedAudio> audio = Error("not run");
    const Cost decode = measure(RUSAGE_SELF, [&] { audio = decode_audio_file(mp3); });
    if (!audio.ok()) {
        fmt::print("decode failed: {}\n", audio.error().to_string());
        return;
    }
    std::vector<float> mono;
    const Cost resample = measure(RUSAGE_SELF, [&] {
        // Ten minutes at 16 kHz come to about 9,600,000 samples, whatever the rate and channels of
        // the source.
        mono = resample_to_16k_mono(audio.value().samples, audio.value().sample_rate, audio.value().channels);
    });
    const auto after = memory_mib();
    fmt::print("10-minute 44.1 kHz stereo MP3 ({:.1f} MB): decode {:.3f} s (cpu {:.3f} s, {:.0f} page faults), "
               "resample {:.3f} s (cpu {:.3f} s, {:.0f} page faults), {} samples at 16 kHz; peak memory {:.0f} MiB "
               "(was {:.0f})\n",
               double(fs::file_size(mp3)) / 1e6, decode.wall, decode.cpu, decode.faults, resample.wall, resample.cpu,
               resample.faults, mono.size(), after.second, before.second);
}

// Bytes made on the fly, so the host holds none of them.
char model_byte(size_t i) { return char((i * 2654435761u) >> 13); }

// Serves generated bytes from this process and fetches them through the program's own download
// code, so the elapsed time also includes making the bytes.
void download_throughput(const fs::path& work) {
    // 256 shifted by 20 bits is 268,435,456 bytes, or 256 MiB.
    constexpr size_t k_size = size_t(256) << 20;
    // The expected checksum is worked out first, from the same model_byte the server uses, so a
    // complete and unchanged download matches it.
    std::string digest;
    {
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        EVP_DigestInit_ex(context, EVP_sha1(), nullptr);
        // One 1 MiB block is refilled 256 times, so the whole file is not held in memory. k_size
        // must stay a multiple of the block, as the loop hashes full blocks only.
        std::vector<char> block(1 << 20);
        for (size_t offset = 0; offset < k_size; offset += block.size()) {
            for (size_t i = 0; i < block.size(); ++i) block[i] = model_byte(offset + i);
            EVP_DigestUpdate(context, block.data(), block.size());
        }
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context, out, &length);
        EVP_MD_CTX_free(context);
        // SHA-1 yields 20 bytes, written as 40 hexadecimal digits.
        digest = hex_lower(std::string_view(reinterpret_cast<const char*>(out), length));
    }
    halvo::testing::LocalServer server;
    server.server().Get("/model.bin", [](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(k_size, "application/octet-stream", [](size_t offset, size_t length, httplib::DataSink& sink) {
            // Sends at most 64 KiB per call; httplib calls again with the next offset until k_size
            // bytes are out. A byte depends only on its place in the file, so the way the stream
            // is cut does not change the content.
            std::vector<char> piece(std::min<size_t>(length, 1 << 16));
            for (size_t i = 0; i < piece.size(); ++i) piece[i] = model_byte(offset + i);
            sink.write(piece.data(), piece.size());
            return true;
        });
    });
    // Read after the checksum pass and the server's start, so the growth in resident memory shown
    // is that of the download.
    const auto before = memory_mib();
    SpeechModelFetch fetch{server.url("/model.bin"), digest, work / "models" / "ggml-base.en.bin", {}};
    auto start = Clock::now();
    auto fetched = fetch_speech_model(HttpClient(), fetch);
    // Stopped before the result is checked and before memory is read, so neither adds to the time.
    const double elapsed = seconds_since(start);
    const auto after = memory_mib();
    if (!fetched.ok()) {
        fmt::print("download failed: {}\n", fetched.error().to_string());
        return;
    }
    // The size is printed in MiB by shifting back: 256 MiB in 2 s print as 128 MiB/s.
    fmt::print("model download, {} MiB from 127.0.0.1 with SHA-1 check: {:.2f} s, {:.0f} MiB/s; resident memory "
               "{:.0f} -> {:.0f} MiB, peak {:.0f} -> {:.0f} MiB\n",
               k_size >> 20, elapsed, double(k_size >> 20) / elapsed, before.first, after.first, before.second,
               after.second);
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 3;
    bool transcription_only = false;
    // Steps by one, because --transcription-only has no value after it; --runs checks for itself
    // that one follows.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--transcription-only") == 0) transcription_only = true;
    }
    // Declared outside the try block, so the directory outlives an exception thrown by one of the
    // benchmarks.
    halvo::testing::TempDir work;
    try {
        if (!transcription_only) {
            // These two print peak memory, which never falls while the process lives. They run
            // before the transcription so that its memory does not raise their figures; the
            // decode's "was" value already contains the download's peak.
            download_throughput(work.path());
            decode_long_mp3(work.path());
        }
        transcription_rtf(work.path(), runs);
    } catch (const std::exception& e) {
        fmt::print("benchmark failed: {}\n", e.what());
        return 1;
    }
    return 0;
}
