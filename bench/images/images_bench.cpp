// Image derivative benchmark: provider-safe derivatives of 12, 24 and 48 megapixel JPEGs, 2560 x
// 1600 PNG screenshots, 12 megapixel HEIC photos and a 250 megapixel PNG of zeros (a 0.7 MB file
// whose pixels fill 750 MB), made here by ImageMagick and vips. For each kind:
// derivatives per second, p50/p95 milliseconds, the process's peak RSS and the bytes saved. Also
// a PNG that declares 30000 x 30000 pixels: how long its refusal takes and the memory it costs.
// Each kind runs in a child process of its own, so its peak RSS is its own.
//
//   images_bench [--work DIR] [--runs N]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/sha256.h"
#include "core/read_file.h"
#include "image_optimization/derivative_generation.h"
#include "image_optimization/image_optimizer.h"
#include "../support/peak_memory.h"
#include "../support/timing.h"

namespace fs = std::filesystem;
using namespace halvo;
using halvo::bench::Clock;
using halvo::bench::ms_since;
using halvo::bench::peak_rss_mib;
using halvo::bench::percentile;
using halvo::bench::seconds_since;

namespace {

// One sort of input image: the label printed, the file name in the work folder, the MIME type
// given to the generator and the command that makes the file.
struct Kind {
    std::string name;
    std::string file;
    std::string mime;
    std::string make;  // shell command writing {out}
};

// True only when the shell command ran and exited with 0.
bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// Replaces each {out} with the path; the HEIC command has four of them. The search restarts from
// the beginning every time, so the path itself must not contain "{out}", or the loop would not
// end.
std::string with_out(std::string command, const fs::path& out) {
    for (size_t at; (at = command.find("{out}")) != std::string::npos;) command.replace(at, 5, out.string());
    return command;
}

// Makes the same derivative `runs` times and prints one line of figures. Returns 0, or 1 at the
// first failure, which in_child passes on as the exit code. `runs` must be at least 1.
int measure(const Kind& kind, const fs::path& work, int runs) {
    const fs::path original = work / kind.file;
    // The bytes are needed only for the hash, but they stay in memory until the function returns,
    // so the printed peak RSS includes the size of the file.
    auto bytes = read_file_bytes(original);
    if (!bytes.ok()) {
        fmt::print("{}: {}\n", kind.name, bytes.error().to_string());
        return 1;
    }
    PortableAttachmentRecord record;
    record.fileHash = sha256_hex(bytes.value());
    record.mimeType = kind.mime;
    init_image_optimizer();
    std::vector<double> ms;
    uint64_t saved = 0;
    std::string shape;
    const auto start = Clock::now();
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        auto made = generate_image_derivative(work / "vault", record, original);
        ms.push_back(ms_since(t0));
        if (!made.ok()) {
            fmt::print("{}: {}\n", kind.name, made.error().to_string());
            return 1;
        }
        // Size and shape are overwritten on every run, so the printed line shows those of the last
        // one.
        saved = static_cast<uint64_t>(made->original_bytes) - made->bytes;
        shape = fmt::format("{}x{} {} -> {}x{} {} {} bytes", made->original_width, made->original_height,
                            made->original_bytes, made->width, made->height, made->mime_type, made->bytes);
    }
    // The rate uses the time of the whole loop: 5 runs in 2 seconds print as 2.50/s. The
    // percentiles come from the separate time of each call.
    const double seconds = seconds_since(start);
    fmt::print("{:<28} {:6.2f}/s  p50 {:7.1f} ms  p95 {:7.1f} ms  peak RSS {:4} MB  saved {:9} bytes  ({})\n", kind.name,
               runs / seconds, percentile(ms, 0.5), percentile(ms, 0.95), peak_rss_mib(), saved, shape);
    return 0;
}

// Here a refusal is the success: the result is 0 when the generator returns an error and 1 when it
// makes an image.
int measure_bomb(const fs::path& work) {
    const fs::path bomb = work / "bomb.png";
    PortableAttachmentRecord record;
    // A made-up hash of the usual 64 characters saves reading the file here, so its bytes do not
    // add to the measured peak.
    record.fileHash = std::string(64, 'b');
    record.mimeType = "image/png";
    init_image_optimizer();
    const auto t0 = Clock::now();
    auto made = generate_image_derivative(work / "vault", record, bomb);
    const double ms = ms_since(t0);
    fmt::print("{:<28} refused in {:.1f} ms, peak RSS {} MB: {}\n", "30000x30000 PNG", ms, peak_rss_mib(),
               made.ok() ? std::string("made?!") : made.error().to_string());
    return made.ok() ? 1 : 0;
}

// Runs `body` in a forked child and returns its exit code. A child ended by a signal, for instance
// when memory runs out, counts as 1.
int in_child(const std::function<int()>& body) {
    // Text still in the stdout buffer would be copied into the child and printed twice.
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        int code = body();
        // _exit does not flush stdio buffers, so without this the child's line could be lost when
        // stdout is not a terminal.
        std::fflush(stdout);
        _exit(code);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path work = fs::temp_directory_path() / "halvo-images-bench";
    int runs = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--work") work = argv[i + 1];
        // At least one run, since measure divides by the count and takes percentiles of the
        // samples.
        if (flag == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    }
    // The folder is emptied here and removed at the end, so --work must name one whose contents
    // can go.
    fs::remove_all(work);
    fs::create_directories(work);
    // Photo-like content: a gradient under noise, which does not compress away.
    const std::vector<Kind> kinds = {
        {"JPEG 12 MP (4000x3000)", "photo12.jpg", "image/jpeg",
         "convert -size 4000x3000 gradient:tan-darkblue -attenuate 0.4 +noise Gaussian -quality 92 {out}"},
        {"JPEG 24 MP (6000x4000)", "photo24.jpg", "image/jpeg",
         "convert -size 6000x4000 gradient:khaki-darkgreen -attenuate 0.4 +noise Gaussian -quality 92 {out}"},
        {"JPEG 48 MP (8000x6000)", "photo48.jpg", "image/jpeg",
         "convert -size 8000x6000 gradient:tan-darkblue -attenuate 0.4 +noise Gaussian -quality 92 {out}"},
        {"PNG zeros 250 MP (15800^2)", "zeros.png", "image/png", "vips black {out} 15800 15800 --bands 3"},
        {"PNG screenshot 2560x1600", "shot.png", "image/png",
         "convert -size 2560x1600 xc:white -fill lightgray -draw 'rectangle 0,0 2560,60' -fill navy "
         "-draw 'rectangle 300,200 2300,1400' -fill white -font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf -pointsize 28 -annotate +360,300 'Quarterly notes, "
         "draft 3: sections one to nine' {out}"},
        {"HEIC 12 MP (4032x3024)", "photo.heic", "image/heic",
         "convert -size 4032x3024 gradient:orange-purple -attenuate 0.3 +noise Gaussian {out}.png && "
         "vips heifsave {out}.png {out} && rm {out}.png"},
    };
    // All inputs are made before the first measurement, and one that cannot be made ends the
    // benchmark.
    for (const auto& kind : kinds)
        if (!run(with_out(kind.make, work / kind.file))) {
            fmt::print("could not make {}\n", kind.file);
            return 1;
        }
    // One band of 30000 x 30000 pixels would fill 900 MB once decoded.
    if (!run("vips black " + (work / "bomb.png").string() + " 30000 30000 --bands 1")) return 1;
    fmt::print("image derivatives, {} runs each\n", runs);
    int failures = 0;
    // A kind that fails adds 1 and the others still run; any failure makes the program exit with
    // 1.
    for (const auto& kind : kinds) failures += in_child([&] { return measure(kind, work, runs); });
    failures += in_child([&] { return measure_bomb(work); });
    fs::remove_all(work);
    return failures == 0 ? 0 : 1;
}
