// The inotify layer on a real folder. inotify keeps the order of events, so "nothing was
// reported for X" is checked by writing a marker note after X and waiting for the marker.
#include "watcher/inotify_watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "core/unique_fd.h"
#include "watcher/watcher_test_support.h"

namespace halvo::testing {
namespace {

namespace fs = std::filesystem;

const char* kind_name(FsEventKind kind) {
    switch (kind) {
    case FsEventKind::Create: return "create";
    case FsEventKind::Modify: return "modify";
    case FsEventKind::Remove: return "remove";
    case FsEventKind::Rescan: return "rescan";
    }
    return "?";
}

class InotifyWatcherTest : public ::testing::Test {
protected:
    InotifyWatcherTest() : vault(temp / "vault") { fs::create_directories(vault); }

    void start() {
        auto started = InotifyWatcher::start(vault, [this](const Result<VaultFsEvent>& event) {
            if (!event.ok()) {
                events.add("error " + event.error().to_string());
                return;
            }
            if (event->paths.empty()) events.add(kind_name(event->kind));
            for (const auto& path : event->paths)
                events.add(std::string(kind_name(event->kind)) + " " + path.lexically_relative(vault).string());
        });
        ASSERT_TRUE(started.ok()) << started.error().to_string();
        watcher = std::move(started).release_value();
    }

    // Waits until `line` has been reported, as the `from`th event or later.
    bool reported(const std::string& line, size_t from = 0) {
        return events.wait_for([&](const std::vector<std::string>& all) {
            return std::find(all.begin() + ptrdiff_t(std::min(from, all.size())), all.end(), line) != all.end();
        });
    }
    // Writes a marker note and waits for it, so everything caused before it has been reported;
    // twice, so that the walk the first one's buffer of events asked for is over too.
    void settle() {
        for (int i = 0; i < 2; ++i) {
            const std::string name = "marker" + std::to_string(markers++) + ".md";
            write_file(vault / name, "m");
            ASSERT_TRUE(reported("modify " + name));
        }
    }
    bool mentions(const std::string& fragment) const {
        auto all = events.items();
        return std::any_of(all.begin(), all.end(), [&](const std::string& line) { return line.find(fragment) != std::string::npos; });
    }

    TempDir temp;
    fs::path vault;
    Collector<std::string> events;
    std::unique_ptr<InotifyWatcher> watcher;
    int markers = 0;
};

TEST_F(InotifyWatcherTest, WriteRenameAndDeleteOfANote) {
    write_file(vault / "sub" / "old.md", "before");
    start();
    write_file(vault / "a.md", "text");
    ASSERT_TRUE(reported("create a.md"));
    ASSERT_TRUE(reported("modify a.md"));

    fs::rename(vault / "a.md", vault / "b.md");
    ASSERT_TRUE(reported("remove a.md"));
    ASSERT_TRUE(reported("create b.md"));

    fs::remove(vault / "b.md");
    ASSERT_TRUE(reported("remove b.md"));

    write_file(vault / "sub" / "old.md", "after");
    ASSERT_TRUE(reported("modify sub/old.md")) << "folders that existed at start are watched";
}

TEST_F(InotifyWatcherTest, ANewFolderIsWatchedAndTheNotesAlreadyInItAreReported) {
    start();
    // Written before the watcher can have watched the new folders: found by the scan.
    write_file(vault / "x" / "y" / "z" / "deep.md", "deep");
    write_file(vault / "x" / "top.md", "top");
    ASSERT_TRUE(reported("create x/y/z/deep.md"));
    ASSERT_TRUE(reported("create x/top.md"));

    write_file(vault / "x" / "y" / "z" / "later.md", "later");
    ASSERT_TRUE(reported("modify x/y/z/later.md"));

    // A folder with notes moved in from outside the vault.
    write_file(temp / "outside" / "moved.md", "moved");
    fs::rename(temp / "outside", vault / "inside");
    ASSERT_TRUE(reported("create inside/moved.md"));
    write_file(vault / "inside" / "after.md", "after");
    ASSERT_TRUE(reported("modify inside/after.md"));

    // Renamed within the vault: its watches are found again at the new path only (once its notes
    // are listed there, its watches are in place).
    fs::rename(vault / "x", vault / "renamed");
    ASSERT_TRUE(reported("create renamed/y/z/later.md"));
    const size_t renamed = events.items().size();
    write_file(vault / "renamed" / "y" / "z" / "later.md", "renamed");
    ASSERT_TRUE(reported("modify renamed/y/z/later.md", renamed));
    settle();
    const auto all = events.items();
    for (size_t i = renamed; i < all.size(); ++i) EXPECT_EQ(all[i].find(" x/"), std::string::npos) << all[i];
}

TEST_F(InotifyWatcherTest, AFolderThatLeavesTheVaultAsksForARescan) {
    write_file(vault / "project" / "n.md", "n");
    start();
    fs::rename(vault / "project", temp / "elsewhere");
    ASSERT_TRUE(reported("rescan"));
    // Its old watch is gone: changes where it went are not the vault's.
    write_file(temp / "elsewhere" / "n.md", "changed");
    settle();
    EXPECT_FALSE(mentions("n.md"));
}

TEST_F(InotifyWatcherTest, FoldersTheVaultWalkSkipsAreNotWatched) {
    for (const char* folder : {"assets", ".git", "_templates", ".trash", "_halvo", "deep/assets"})
        fs::create_directories(vault / folder);
    start();
    for (const char* folder : {"assets", ".git", "_templates", ".trash", "_halvo", "deep/assets", "later/assets"})
        write_file(vault / folder / "skip.md", "s");
    write_file(vault / ".halvo" / "kept.md", "k");
    settle();
    EXPECT_FALSE(mentions("skip.md"));
    EXPECT_TRUE(mentions("create .halvo/kept.md")) << "the walk enters other hidden folders";
}

TEST_F(InotifyWatcherTest, AFolderReachedThroughALinkIsReportedAtThePathTheWalkEntersAndALoopEnds) {
    write_file(vault / "real" / "n.md", "n");
    write_file(temp / "outside" / "o.md", "o");
    fs::create_directory_symlink(vault / "real", vault / "alias");  // the vault folder keeps its own path
    fs::create_directory_symlink(vault, vault / "real" / "back");  // a link back to the root
    fs::create_directory_symlink(temp / "outside", vault / "linked");  // linked once: watched at the link
    start();
    write_file(vault / "real" / "n.md", "changed");
    ASSERT_TRUE(reported("modify real/n.md"));
    write_file(temp / "outside" / "o.md", "changed");
    ASSERT_TRUE(reported("modify linked/o.md"));
    settle();
    EXPECT_FALSE(mentions("alias/"));
}

// An outside folder linked twice is watched at its first link only; when that link goes, the
// watch must move to the link the walk now enters it by.
TEST_F(InotifyWatcherTest, AFolderLinkedTwiceStaysWatchedAtTheOtherLinkWhenTheFirstGoes) {
    struct Case {
        const char* name;        // also the case's folder
        const char* first_link;  // before "c" in walk order
        const char* removed;     // the link itself, or the folder holding it
    };
    for (const Case& c : {Case{"link", "b", "b"}, Case{"holder", "a/b", "a"}}) {
        SCOPED_TRACE(c.name);
        watcher.reset();
        vault = temp / c.name / "vault";
        const fs::path outside = temp / c.name / "outside";
        write_file(outside / "o.md", "o");
        write_file(outside / "sub" / "s.md", "s");
        fs::create_directories((vault / c.first_link).parent_path());
        fs::create_directory_symlink(outside, vault / c.first_link);
        fs::create_directory_symlink(outside, vault / "c");
        const size_t from = events.items().size();
        start();
        const std::string first = std::string(c.first_link) + "/";  // as reported: after the kind
        write_file(outside / "o.md", "changed");
        ASSERT_TRUE(reported("modify " + first + "o.md", from));

        fs::remove_all(vault / c.removed);
        ASSERT_TRUE(reported("rescan", from));
        const size_t removed = events.items().size();
        write_file(outside / "o.md", "again");
        ASSERT_TRUE(reported("modify c/o.md", removed));
        write_file(outside / "sub" / "s.md", "again");
        ASSERT_TRUE(reported("modify c/sub/s.md", removed));
        write_file(outside / "new.md", "new");
        ASSERT_TRUE(reported("create c/new.md", removed));
        ASSERT_TRUE(reported("modify c/new.md", removed));
        settle();
        const auto all = events.items();
        for (size_t i = removed; i < all.size(); ++i) EXPECT_EQ(all[i].find(" " + first), std::string::npos) << all[i];
    }
}

// Reports each time one of the folders it was given is opened (listed), through an inotify
// instance of its own.
class ListingSpy {
public:
    ListingSpy() : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    bool watch(const fs::path& folder, const std::string& name) {
        const int wd = ::inotify_add_watch(m_fd.get(), folder.c_str(), IN_OPEN | IN_ONLYDIR);
        if (wd < 0) return false;
        m_names[wd] = name;
        return true;
    }
    // The folders opened since the last call, each once.
    std::set<std::string> listed() {
        std::set<std::string> out;
        alignas(inotify_event) char buffer[4096];
        for (ssize_t length; (length = ::read(m_fd.get(), buffer, sizeof buffer)) > 0;) {
            for (ssize_t offset = 0; offset < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                if ((event->mask & IN_OPEN) && event->len == 0) out.insert(m_names[event->wd]);  // not an entry in it
                offset += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
        return out;
    }

private:
    UniqueFd m_fd;
    std::map<int, std::string> m_names;
};

// A folder leaving the vault lists no other folder ("keep"), however many leave one after
// another, and looks up no link. One that involves a link (a link removed, a folder holding one
// moved out, a folder arriving where one leads) has the vault walked again from the root, the one
// walk that tells at which link each linked folder is entered. The watches of what left end; a
// folder still reached is watched at that link.
TEST_F(InotifyWatcherTest, APlainDepartureListsNoOtherFolderAndOneInvolvingALinkWalksTheVault) {
    struct Link {
        const char* at;  // below the case's folder, which holds "vault", "out" and "trash"
        const char* target;
    };
    struct Departure {
        const char* path;
        const char* to;  // moved there; removed when empty
    };
    struct Case {
        const char* name;
        std::vector<const char*> files;
        std::vector<Link> links;
        std::vector<Link> links_after_start;  // met by the watcher as new entries
        std::vector<Departure> departures;    // one after another, each handled before the next
        std::set<std::string> listed;         // of "keep" and "out"
        std::vector<std::pair<const char*, std::string>> reported;  // a file written, its event
        std::vector<const char*> silent;                            // files written, no event
    };
    const Case cases[] = {
        {"leaf folders moved out one after another",
         {"vault/gone1/n1.md", "vault/gone2/n2.md", "vault/gone3/n3.md"},
         {},
         {},
         {{"vault/gone1", "trash/1"}, {"vault/gone2", "trash/2"}, {"vault/gone3", "trash/3"}},
         {},
         {},
         {"trash/1/n1.md", "trash/3/n3.md"}},
        {"a folder of folders moved out",
         {"vault/gone/x/y/n.md", "vault/gone/z.md"},
         {},
         {},
         {{"vault/gone", "trash/g"}},
         {},
         {},
         {"trash/g/x/y/n.md", "trash/g/z.md"}},
        {"the one link to an outside folder removed",
         {"out/o.md"},
         {{"vault/ext", "../out"}},
         {},
         {{"vault/ext", ""}},
         {"keep"},
         {},
         {"out/o.md"}},
        {"the first of two links removed",
         {"out/o.md", "out/sub/s.md"},
         {{"vault/b", "../out"}, {"vault/c", "../out"}},
         {},
         {{"vault/b", ""}},
         {"keep", "out"},
         {{"out/o.md", "modify c/o.md"}, {"out/sub/s.md", "modify c/sub/s.md"}},
         {}},
        {"the folder holding the first link moved out",
         {"out/o.md"},
         {{"vault/a/b", "../../out"}, {"vault/c", "../out"}},
         {},
         {{"vault/a", "trash/a"}},
         {"keep", "out"},
         {{"out/o.md", "modify c/o.md"}},
         {}},
        {"a link to a subfolder removed, its parent linked after it",
         {"out/o.md", "out/sub/s.md"},
         {{"vault/a", "../out/sub"}, {"vault/b", "../out"}},
         {},
         {{"vault/a", ""}},
         {"keep", "out"},
         {{"out/sub/s.md", "modify b/sub/s.md"}},
         {}},
        {"a folder moved out to where a link leads nowhere yet",
         {"vault/D/sub/s.md"},
         {{"vault/E/lnk", "../../out/target"}},
         {},
         {{"vault/D/sub", "out/target"}},
         {"keep"},
         {{"out/target/s.md", "modify E/lnk/s.md"}, {"out/target/new.md", "modify E/lnk/new.md"}},
         {}},
        {"a vault folder linked after start, then moved out",
         {"vault/r/n.md"},
         {},
         {{"vault/alias", "r"}},
         {{"vault/r", "trash/r"}},
         {},
         {},
         {"trash/r/n.md"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        watcher.reset();
        const fs::path base = temp / c.name;
        vault = base / "vault";
        write_file(vault / "keep" / "k.md", "k");
        fs::create_directories(base / "out");
        fs::create_directories(base / "trash");
        for (const char* file : c.files) write_file(base / file, "x");
        for (const auto& link : c.links) {
            fs::create_directories((base / link.at).parent_path());
            fs::create_directory_symlink(link.target, base / link.at);
        }
        start();
        for (const auto& link : c.links_after_start) fs::create_directory_symlink(link.target, base / link.at);
        settle();

        ListingSpy spy;
        ASSERT_TRUE(spy.watch(vault / "keep", "keep"));
        ASSERT_TRUE(spy.watch(base / "out", "out"));
        const size_t from = events.items().size();
        for (const auto& departure : c.departures) {
            const size_t before = events.items().size();
            if (*departure.to) fs::rename(base / departure.path, base / departure.to);
            else fs::remove_all(base / departure.path);
            ASSERT_TRUE(reported("rescan", before));
            settle();
        }
        EXPECT_EQ(spy.listed(), c.listed);

        write_file(vault / "keep" / "k.md", "changed");
        ASSERT_TRUE(reported("modify keep/k.md", from));
        for (const auto& [file, line] : c.reported) {
            write_file(base / file, "changed");
            EXPECT_TRUE(reported(line, from)) << line;
        }
        for (const char* file : c.silent) write_file(base / file, "changed");
        settle();
        const auto all = events.items();
        for (const char* file : c.silent)
            for (size_t i = from; i < all.size(); ++i)
                EXPECT_EQ(all[i].find(fs::path(file).filename().string()), std::string::npos) << file << ": " << all[i];
    }
}

TEST_F(InotifyWatcherTest, AQueueOverflowAsksForARescanAndWatchingGoesOn) {
    std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
    long limit = 0;
    if (!(limit_file >> limit) || limit > 100000) GTEST_SKIP() << "event queue limit too large to fill: " << limit;

    std::mutex gate_mutex;
    std::condition_variable gate_signal;
    bool open = false;
    auto started = InotifyWatcher::start(vault, [&](const Result<VaultFsEvent>& event) {
        {
            std::unique_lock lock(gate_mutex);
            gate_signal.wait(lock, [&] { return open; });
        }
        if (event.ok() && event->kind == FsEventKind::Rescan) events.add("rescan");
        if (event.ok())
            for (const auto& path : event->paths) events.add(path.filename().string());
    });
    ASSERT_TRUE(started.ok()) << started.error().to_string();
    // The handler is held, so the kernel's queue fills (twice over: the watcher may have read a
    // buffer-full before the handler held it); alternating files keeps the kernel from merging
    // neighbouring events.
    UniqueFd files[2] = {UniqueFd(::open((vault / "a.md").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)),
                         UniqueFd(::open((vault / "b.md").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644))};
    ASSERT_TRUE(files[0] && files[1]);
    for (long i = 0; i < 2 * limit + 4096; ++i) ASSERT_EQ(::write(files[i % 2].get(), "x", 1), 1);
    {
        std::lock_guard lock(gate_mutex);
        open = true;
    }
    gate_signal.notify_all();
    ASSERT_TRUE(reported("rescan"));
    write_file(vault / "new" / "after.md", "after");
    ASSERT_TRUE(reported("after.md"));
    started.value()->stop();
}

int count_entries(const char* folder) {
    int count = 0;
    DIR* dir = ::opendir(folder);
    while (dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
    return count;
}

TEST_F(InotifyWatcherTest, StopLeavesNoDescriptorOrThreadBehindAndReportsNothingAfter) {
    const int fds_before = count_entries("/proc/self/fd");
    const int threads_before = count_entries("/proc/self/task");
    start();
    write_file(vault / "a.md", "a");
    ASSERT_TRUE(reported("modify a.md"));
    watcher->stop();
    watcher->stop();
    const size_t seen = events.items().size();
    write_file(vault / "b.md", "b");
    EXPECT_EQ(count_entries("/proc/self/fd"), fds_before);
    EXPECT_EQ(count_entries("/proc/self/task"), threads_before);
    watcher.reset();
    EXPECT_EQ(events.items().size(), seen);
}

TEST_F(InotifyWatcherTest, AMissingOrFileRootCannotBeWatched) {
    write_file(temp / "file.md", "f");
    for (const fs::path& root : {temp / "missing", temp / "file.md"}) {
        SCOPED_TRACE(root.string());
        auto started = InotifyWatcher::start(root, [](const Result<VaultFsEvent>&) {});
        ASSERT_FALSE(started.ok());
        EXPECT_EQ(started.error().message(), "watching " + root.string());
    }
}

}  // namespace
}  // namespace halvo::testing
