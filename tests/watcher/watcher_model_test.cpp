// The watcher against a fresh synchronisation, over generated sequences of changes: a small vault
// and a folder beside it are changed at random (notes, folders, moves across the vault's edge,
// links of every kind), and at each checkpoint, once the watcher has handled every change, the
// index's notes and titles must equal those of a first synchronisation into another database.
//
//   HALVO_WATCHER_MODEL_SEED=N   runs that seed alone (a failure prints its seed)
//   HALVO_WATCHER_MODEL_STEPS=N  changes per seed
#include <sys/stat.h>

#include <cstdlib>
#include <random>
#include <type_traits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/path_within.h"
#include "watcher/watcher_service.h"
#include "watcher/watcher_test_support.h"

namespace halvo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int k_steps = 150;
constexpr int k_steps_per_checkpoint = 6;
// Among them, seeds that move a folder off a place a link leads within the budget.
const uint64_t k_seeds[] = {2, 3, 9};

// Few names, so that moves land where links lead and links meet each other often.
const char* const k_folder_names[] = {"a", "b", "c", "attic"};
const char* const k_note_names[] = {"Dunes.md", "Ferry.md", "Index.md"};

bool is_link(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool exists_here(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// What is on disk below `folder`, links not followed: the folders, the links and the notes.
struct Listing {
    std::vector<fs::path> folders, links, notes;
};

void list_below(const fs::path& folder, Listing& listing) {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(folder)) entries.push_back(entry.path());
    std::sort(entries.begin(), entries.end());
    for (const auto& path : entries) {
        if (is_link(path)) {
            listing.links.push_back(path);
        } else if (fs::is_directory(fs::symlink_status(path))) {
            listing.folders.push_back(path);
            list_below(path, listing);
        } else if (path.extension() == ".md" && path.filename() != "checkpoint.md") {
            listing.notes.push_back(path);
        }
    }
}

class Model {
public:
    Model(uint64_t seed, const fs::path& vault, const fs::path& outside)
        : m_random(seed), m_vault(vault), m_outside(outside) {}

    // Makes one change; returns what it did, for the report of a failure.
    std::string step() {
        Listing listing;
        list_below(m_vault, listing);
        list_below(m_outside, listing);
        std::vector<fs::path> folders = {m_vault, m_outside};
        folders.insert(folders.end(), listing.folders.begin(), listing.folders.end());
        const size_t op = pick(16);
        if (op < 3 || (op < 5 && listing.notes.empty())) return write_note(folders);
        if (op == 3) return move(pick_of(listing.notes), pick_of(folders) / pick_of(k_note_names));
        if (op == 4) return remove(pick_of(listing.notes));
        if (op < 7 || (op < 13 && listing.folders.empty())) return make_folder(folders);
        if (op == 7) return move(pick_of(listing.folders), free_place(folders));
        if (op < 10) return move(pick_of(listing.folders), where_a_link_leads(listing, Target::Missing));
        if (op < 12) return move(where_a_link_leads(listing, Target::Folder), free_place(vault_folders(folders)));
        if (op == 12) return remove(pick_of(listing.folders));
        if (op == 13 || listing.links.empty()) return make_link(free_place(folders), listing);
        if (op == 14) return remove(pick_of(listing.links));
        return make_link(pick_of(listing.links), listing);
    }

private:
    size_t pick(size_t count) { return size_t(m_random() % count); }
    template <typename List>
    std::decay_t<decltype(std::declval<const List&>()[0])> pick_of(const List& list) {
        return list[pick(std::size(list))];
    }

    std::string write_note(const std::vector<fs::path>& folders) {
        const fs::path path = pick_of(folders) / pick_of(k_note_names);
        if (exists_here(path) && !fs::is_regular_file(fs::symlink_status(path))) return "skip: write over " + path.string();
        write_file(path, "---\ntitle: Title " + std::to_string(m_titles++) + "\n---\n\nText.\n");
        return "write " + path.string();
    }

    // A folder name free in one of `folders`; empty when there is none.
    fs::path free_place(const std::vector<fs::path>& folders) {
        std::vector<fs::path> free;
        for (const auto& folder : folders)
            for (const char* name : k_folder_names)
                if (!exists_here(folder / name)) free.push_back(folder / name);
        return free.empty() ? fs::path() : pick_of(free);
    }

    std::string make_folder(const std::vector<fs::path>& folders) {
        const fs::path path = free_place(folders);
        if (path.empty()) return "skip: mkdir";
        fs::create_directory(path);
        // With a note, so that where the folder goes shows in the index.
        write_file(path / pick_of(k_note_names), "---\ntitle: Title " + std::to_string(m_titles++) + "\n---\n");
        return "mkdir " + path.string() + " with a note";
    }

    enum class Target { Missing, Folder };
    // Where one of the links leads: a missing entry of a folder of the model, or a folder of it.
    fs::path where_a_link_leads(const Listing& listing, Target wanted) {
        std::vector<fs::path> targets;
        for (const auto& link : listing.links) {
            const fs::path target = (link.parent_path() / fs::read_symlink(link)).lexically_normal();
            if (wanted == Target::Missing ? !exists_here(target) && in_model(target.parent_path()) : in_model(target))
                targets.push_back(target);
        }
        return targets.empty() ? fs::path() : pick_of(targets);
    }

    std::vector<fs::path> vault_folders(const std::vector<fs::path>& folders) const {
        std::vector<fs::path> inside;
        for (const auto& folder : folders)
            if (path_within(folder, m_vault)) inside.push_back(folder);
        return inside;
    }

    // A folder of the model at a path with no link on the way, so a path below it is below it.
    bool in_model(const fs::path& folder) const {
        std::error_code error;
        const fs::path real = fs::canonical(folder, error);
        return !error && fs::is_directory(real) && real == folder.lexically_normal() &&
               (path_within(real, fs::canonical(m_vault)) || path_within(real, fs::canonical(m_outside)));
    }

    std::string move(const fs::path& from, const fs::path& to) {
        const auto within = to.lexically_relative(from);
        const bool movable = !from.empty() && from != m_vault && from != m_outside &&
                             (in_model(from) || (in_model(from.parent_path()) && fs::is_regular_file(from)));
        const bool into_itself = !within.empty() && *within.begin() != "..";
        if (!movable || to.empty() || exists_here(to) || !in_model(to.parent_path()) || into_itself)
            return "skip: mv " + from.string() + " " + to.string();
        fs::rename(from, to);
        return "mv " + from.string() + " " + to.string();
    }

    std::string remove(const fs::path& path) {
        fs::remove_all(path);
        return "rm -r " + path.string();
    }

    // A link at `path` (a new one, or one put in place of the link there) to a folder that may
    // or may not be there, inside the vault or beside it, to another link, to the vault itself or
    // to the folder holding it.
    std::string make_link(const fs::path& path, const Listing& listing) {
        if (path.empty() || (exists_here(path) && !is_link(path))) return "skip: ln over " + path.string();
        fs::path target;
        switch (pick(8)) {
            case 0: target = m_vault; break;
            case 1: target = m_vault.parent_path(); break;
            case 2:
                if (!listing.links.empty()) {
                    target = pick_of(listing.links);
                    break;
                }
                [[fallthrough]];
            case 3: target = m_vault / pick_of(k_folder_names); break;
            case 4: target = m_outside / pick_of(k_folder_names) / pick_of(k_folder_names); break;
            default: target = m_outside / pick_of(k_folder_names); break;
        }
        // Put in place at once, as `ln -sfn` does.
        const fs::path temporary = path.parent_path() / ".link.tmp";
        fs::create_directory_symlink(target, temporary);
        fs::rename(temporary, path);
        return "ln -sfn " + target.string() + " " + path.string();
    }

    std::mt19937_64 m_random;
    fs::path m_vault, m_outside;
    int m_titles = 0;
};

std::vector<uint64_t> seeds() {
    if (const char* seed = std::getenv("HALVO_WATCHER_MODEL_SEED")) return {std::strtoull(seed, nullptr, 10)};
    return std::vector<uint64_t>(std::begin(k_seeds), std::end(k_seeds));
}

int steps() {
    const char* steps = std::getenv("HALVO_WATCHER_MODEL_STEPS");
    return steps ? std::atoi(steps) : k_steps;
}

// Runs one seed; returns false with a failure reported when a checkpoint never comes in step.
bool run_seed(uint64_t seed) {
    WatchedApp app(TestLayout::PreserveExisting);
    const fs::path outside = app.temp / "outside";
    fs::create_directories(outside);
    // Runs as soon as changes come, so a checkpoint waits for the watcher, not for its window.
    WatcherService service(app.app, steady_watch_clock(), 0ms);
    EXPECT_OK(service.watch(app.vault(), FirstRun::AtOnce));
    Model model(seed, app.vault(), outside);
    std::vector<std::string> done;
    const int count = steps();
    for (int checkpoint = 0; checkpoint * k_steps_per_checkpoint < count; ++checkpoint) {
        for (int i = 0; i < k_steps_per_checkpoint; ++i) {
            try {
                done.push_back(model.step());
            } catch (const fs::filesystem_error& error) {
                done.push_back(std::string("refused: ") + error.what());  // a change the system refuses is none
            }
        }
        // Changed last: once its title is indexed, the watcher has handled every change before it.
        write_file(app.note("checkpoint.md"), "# Checkpoint " + std::to_string(checkpoint) + "\n");
        // The disk stands still until the index catches up: one fresh sync tells what it must hold.
        const std::vector<std::string> fresh = app.fresh_titles();
        if (app.wait_for([&] { return app.titles() == fresh; })) continue;
        std::string steps_text;
        for (const auto& line : done) steps_text += "  " + line + "\n";
        ADD_FAILURE() << "seed " << seed << ": checkpoint " << checkpoint << " out of step after:\n"
                      << steps_text << "index:\n  " << ::testing::PrintToString(app.titles()) << "\nfresh sync:\n  "
                      << ::testing::PrintToString(fresh) << "\nrerun with HALVO_WATCHER_MODEL_SEED=" << seed;
        return false;
    }
    return true;
}

TEST(WatcherModelTest, TheIndexEqualsAFreshSyncAfterEveryGeneratedSequence) {
    for (uint64_t seed : seeds()) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        if (!run_seed(seed)) break;
    }
}

}  // namespace
}  // namespace halvo::testing
