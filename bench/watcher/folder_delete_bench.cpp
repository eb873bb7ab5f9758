// What deleting a folder costs the inotify watcher on a large vault (20,000 notes in 500
// folders: 25 top folders of 20 subfolders of 40 notes). Each round deletes a folder, writes a
// marker note at the root and times the delete up to the marker's event and the delete's rescan,
// by which the watcher has handled what the delete caused; then the folder is put back and its
// notes awaited.
//   D1 a leaf folder (40 notes)
//   D2 a top folder (20 subfolders, 800 notes)
// Prints the medians and maxima of the wall time and of the watcher's CPU time (the figure that
// moves least with the machine's load), the rescans each delete gave, and the time of the first walk.
// With --linked two links to one outside folder of 40 notes are added, so every walk also looks
// for the vault's own folders (as it does in any vault holding a link to a folder), and a link
// that leads nowhere, which every departure looks at again (a folder may have left for it), and
//   D3 the first of the two links is removed (the vault is walked again) and then put back.
// With --moves the vault is a wide one instead (12,000 folders: 300 top folders of 40 subfolders,
// a note in every third subfolder, 4,000 notes), and one leaf folder after another leaves it, each
// awaited as above (as moving folders to the desktop trash does):
//   M1 20 leaf folders deleted, one at a time
//   M2 20 other leaf folders moved out of the vault, one at a time
// The totals are printed, and M2's watcher CPU time as a multiple of M1's. --departures sets how
// many of each (at most 300); --dangling N adds N links that lead nowhere, spread over the top
// folders, each to a missing folder in the one the moved folders go to: a departure must not cost
// a look at each of them.
//
//   folder_delete_bench [--work DIR] [--rounds R] [--linked] [--moves [--departures D] [--dangling N]]
// Run from a Release build; the work folder is emptied first.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "../support/timing.h"
#include "watcher/inotify_watcher.h"

namespace {

using namespace halvo;
using namespace halvo::bench;
namespace fs = std::filesystem;

constexpr int k_top_folders = 25;
constexpr int k_subfolders = 20;
constexpr int k_notes_per_folder = 40;

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

void fill_folder(const fs::path& folder, int seed) {
    fs::create_directories(folder);
    for (int note = 0; note < k_notes_per_folder; ++note)
        write_text(folder / ("note-" + std::to_string(note) + ".md"),
                   "# Note " + std::to_string(seed) + "-" + std::to_string(note) + "\n\nSome text.\n");
}

fs::path top_folder(const fs::path& vault, int top) { return vault / ("topic-" + std::to_string(top)); }

constexpr int k_wide_top_folders = 300;
constexpr int k_wide_subfolders = 40;

fs::path wide_leaf(const fs::path& vault, int top, int sub) {
    return top_folder(vault, top) / ("part-" + std::to_string(sub));
}

void fill_wide_vault(const fs::path& vault) {
    int folders = 0;
    for (int top = 0; top < k_wide_top_folders; ++top)
        for (int sub = 0; sub < k_wide_subfolders; ++sub) {
            const fs::path leaf = wide_leaf(vault, top, sub);
            fs::create_directories(leaf);
            if (folders++ % 3 == 0) write_text(leaf / "note.md", "# Note " + std::to_string(folders) + "\n\nSome text.\n");
        }
}

void fill_top_folder(const fs::path& vault, int top) {
    for (int sub = 0; sub < k_subfolders; ++sub)
        fill_folder(top_folder(vault, top) / ("part-" + std::to_string(sub)), top * k_subfolders + sub);
}

// Records what the watcher reports; the benchmark waits for a path or counts rescans.
class Recorder {
public:
    void add(const Result<VaultFsEvent>& event) {
        {
            std::lock_guard lock(m_mutex);
            if (!event.ok()) {
                std::fprintf(stderr, "watcher: %s\n", event.error().to_string().c_str());
                ++m_errors;
            } else if (event->kind == FsEventKind::Rescan) {
                ++m_rescans;
            } else {
                for (const auto& path : event->paths) m_paths.push_back(path);
            }
        }
        m_signal.notify_all();
    }
    // Waits until `path` was reported; exits when it is not within a minute.
    void wait_for(const fs::path& path) {
        std::unique_lock lock(m_mutex);
        const bool seen = m_signal.wait_for(lock, std::chrono::minutes(1), [&] {
            for (; m_checked < m_paths.size(); ++m_checked)
                if (m_paths[m_checked] == path) return true;
            return false;
        });
        if (!seen) {
            std::fprintf(stderr, "%s not reported within a minute\n", path.c_str());
            std::exit(1);
        }
    }
    size_t rescans() {
        std::lock_guard lock(m_mutex);
        return m_rescans;
    }
    // Waits until more than `seen` rescans were reported; exits when none comes within a minute.
    void wait_for_rescan_beyond(size_t seen) {
        std::unique_lock lock(m_mutex);
        if (!m_signal.wait_for(lock, std::chrono::minutes(1), [&] { return m_rescans > seen; })) {
            std::fprintf(stderr, "no rescan within a minute\n");
            std::exit(1);
        }
    }
    size_t errors() {
        std::lock_guard lock(m_mutex);
        return m_errors;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_signal;
    std::vector<fs::path> m_paths;
    size_t m_checked = 0;
    size_t m_rescans = 0;
    size_t m_errors = 0;
};

double process_cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

struct Figures {
    std::vector<double> wall, watcher_cpu, rescans;
};

double total(const std::vector<double>& values) {
    double sum = 0;
    for (double value : values) sum += value;
    return sum;
}

void print_totals(const char* what, const Figures& figures) {
    std::printf("%s -> handled: wall total %.1f ms; watcher CPU total %.1f ms, median %.1f ms, max %.1f ms; rescans %.0f\n",
                what, total(figures.wall), total(figures.watcher_cpu), percentile(figures.watcher_cpu, 0.5),
                percentile(figures.watcher_cpu, 1.0), total(figures.rescans));
}

void print_figures(const char* what, const Figures& figures) {
    std::printf("%s -> handled: wall median %.1f ms, max %.1f ms; watcher CPU median %.1f ms, max %.1f ms; rescans "
                "median %.0f, max %.0f\n",
                what, percentile(figures.wall, 0.5), percentile(figures.wall, 1.0), percentile(figures.watcher_cpu, 0.5),
                percentile(figures.watcher_cpu, 1.0), percentile(figures.rescans, 0.5), percentile(figures.rescans, 1.0));
}

}  // namespace

int main(int argc, char** argv) {
    fs::path work = fs::temp_directory_path() / "halvo-folder-delete-bench";
    int rounds = 10;
    bool linked = false;
    bool moves = false;
    int departures = 20;
    int dangling = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (flag == "--linked") linked = true;
        else if (flag == "--moves") moves = true;
        else if (flag == "--departures" && i + 1 < argc) departures = std::stoi(argv[++i]);
        else if (flag == "--dangling" && i + 1 < argc) dangling = std::stoi(argv[++i]);
        else if (flag == "--work" && i + 1 < argc) work = fs::absolute(argv[++i]);
        else if (flag == "--rounds" && i + 1 < argc) rounds = std::stoi(argv[++i]);
    }
    if (rounds < 1 || rounds > k_top_folders) {
        std::fprintf(stderr, "--rounds must be 1 to %d\n", k_top_folders);
        return 1;
    }
    if (departures < 1 || departures > k_wide_top_folders || dangling < 0) {
        std::fprintf(stderr, "--departures must be 1 to %d, --dangling at least 0\n", k_wide_top_folders);
        return 1;
    }
    const fs::path vault = work / "vault";
    const fs::path trash = work / "trash";
    fs::remove_all(work);
    fs::create_directories(trash);
    if (moves) fill_wide_vault(vault);
    else
        for (int top = 0; top < k_top_folders; ++top) fill_top_folder(vault, top);
    if (linked) {
        fill_folder(work / "outside", 0);
        fs::create_directory_symlink(work / "outside", vault / "link-a");
        fs::create_directory_symlink(work / "outside", vault / "link-b");
        fs::create_directory_symlink(work / "nowhere", vault / "link-c");
    }
    for (int link = 0; link < dangling; ++link)
        fs::create_directory_symlink(trash / ("missing-" + std::to_string(link)),
                                     top_folder(vault, link % k_wide_top_folders) / ("link-" + std::to_string(link)));

    Recorder recorder;
    const auto started = Clock::now();
    auto watching = InotifyWatcher::start(vault, [&](const Result<VaultFsEvent>& event) { recorder.add(event); });
    const double start_ms = ms_since(started);
    if (!watching.ok()) {
        std::fprintf(stderr, "watching: %s\n", watching.error().to_string().c_str());
        return 1;
    }

    int markers = 0;
    // Deletes `folder` (or moves it out of the vault), then times up to the event of a marker
    // written after it and the rescan the departure asks for. The watcher's CPU time is the
    // process's less this thread's.
    auto time_departure = [&](const fs::path& folder, Figures& figures, bool move_out) {
        const size_t rescans_before = recorder.rescans();
        const fs::path marker = vault / ("marker-" + std::to_string(markers++) + ".md");
        const double process_before = process_cpu_ms();
        const double thread_before = thread_cpu_ms();
        const auto begun = Clock::now();
        if (move_out) fs::rename(folder, trash / std::to_string(markers));
        else fs::remove_all(folder);
        write_text(marker, "m");
        recorder.wait_for(marker);
        recorder.wait_for_rescan_beyond(rescans_before);
        figures.wall.push_back(ms_since(begun));
        figures.watcher_cpu.push_back(process_cpu_ms() - process_before - (thread_cpu_ms() - thread_before));
        figures.rescans.push_back(double(recorder.rescans() - rescans_before));
    };
    auto time_delete = [&](const fs::path& folder, Figures& figures) { time_departure(folder, figures, false); };

    if (moves) {
        Figures deleted, moved;
        // 7 and 300 have no common factor: each departure takes a different top folder's leaf.
        for (int i = 0; i < departures; ++i) time_delete(wide_leaf(vault, i * 7 % k_wide_top_folders, 1), deleted);
        for (int i = 0; i < departures; ++i)
            time_departure(wide_leaf(vault, (i * 7 + 3) % k_wide_top_folders, 2), moved, true);
        watching.value()->stop();
        std::printf("watcher on %d folders, %d notes%s, %d links leading nowhere; first walk %.1f ms\n",
                    k_wide_top_folders * (k_wide_subfolders + 1), (k_wide_top_folders * k_wide_subfolders + 2) / 3,
                    linked ? " and a folder linked twice" : "", dangling, start_ms);
        const std::string deleted_text = "M1 " + std::to_string(departures) + " leaf folders deleted one at a time";
        const std::string moved_text = "M2 " + std::to_string(departures) + " leaf folders moved out one at a time";
        print_totals(deleted_text.c_str(), deleted);
        print_totals(moved_text.c_str(), moved);
        std::printf("M2/M1 watcher CPU: %.2fx\n", total(moved.watcher_cpu) / std::max(total(deleted.watcher_cpu), 0.001));
        return recorder.errors() == 0 ? 0 : 1;
    }

    Figures leaf, top, link;
    for (int round = 0; round < rounds; ++round) {
        const fs::path leaf_folder = top_folder(vault, round) / "part-0";
        time_delete(leaf_folder, leaf);
        fill_folder(leaf_folder, round * k_subfolders);
        recorder.wait_for(leaf_folder / ("note-" + std::to_string(k_notes_per_folder - 1) + ".md"));
        time_delete(top_folder(vault, round), top);
        fill_top_folder(vault, round);
        recorder.wait_for(top_folder(vault, round) / ("part-" + std::to_string(k_subfolders - 1)) /
                          ("note-" + std::to_string(k_notes_per_folder - 1) + ".md"));
        if (linked) {
            time_delete(vault / "link-a", link);
            // A link made has the vault walked again, and asks for a rescan rather than listing its notes.
            const size_t rescans = recorder.rescans();
            fs::create_directory_symlink(work / "outside", vault / "link-a");
            recorder.wait_for_rescan_beyond(rescans);
        }
    }
    watching.value()->stop();

    std::printf("watcher on %d notes in %d folders of %d%s, %d rounds; first walk %.1f ms\n",
                k_top_folders * k_subfolders * k_notes_per_folder, k_top_folders * k_subfolders, k_top_folders,
                linked ? " and a folder linked twice" : "", rounds, start_ms);
    print_figures("D1 delete of a folder of 40 notes", leaf);
    print_figures("D2 delete of 21 folders, 800 notes", top);
    if (linked) print_figures("D3 removal of the first link to a folder", link);
    return recorder.errors() == 0 ? 0 : 1;
}
