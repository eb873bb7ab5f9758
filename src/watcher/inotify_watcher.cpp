#include "watcher/inotify_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/errno_error.h"
#include "core/path_within.h"
#include "core/unique_fd.h"
#include "dev_log/dev_log.h"
#include "sync/path_text.h"
#include "sync/vault_walk.h"
#include "watcher/link_landings.h"

namespace halvo {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t k_folder_mask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

// What an entry that arrived in a watched folder is: a folder (links followed), and whether it is
// a link a folder is or may come to be reached through (a link to a folder or to nothing yet).
struct Arrival {
    bool folder = false;
    bool link = false;
};

Arrival arrival_of(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return {};
    if (!S_ISLNK(info.st_mode)) return {S_ISDIR(info.st_mode), false};
    if (::stat(path.c_str(), &info) != 0) return {false, true};
    return {S_ISDIR(info.st_mode), S_ISDIR(info.st_mode)};
}

// How a folder's path left the vault. A deleted folder's watch ends with it; a removed link or a
// move leaves the folder, and its watch, in place.
enum class Departure { Deleted, UnlinkedOrMoved };

using IdentitySet = std::unordered_set<FolderIdentity, FolderIdentityHash>;

}  // namespace

class InotifyWatcher::Impl {
public:
    Impl(fs::path root, FsEventHandler handler) : m_root(std::move(root)), m_handler(std::move(handler)) {}

    Result<void> open() {
        m_inotify.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (!m_inotify) return errno_error().context("starting inotify");
        m_wake.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        if (!m_wake) return errno_error().context("creating the wake-up descriptor");
        // IN_ONLYDIR makes a root that is not a folder fail here too.
        if (::inotify_add_watch(m_inotify.get(), m_root.c_str(), k_folder_mask) < 0)
            return errno_error().context("watching " + path_text_lossy(m_root));
        find_holders();
        return watch_tree(m_root, {}, nullptr);
    }

    Result<void> start_thread() {
        try {
            m_thread = std::thread([this] { deliver(); });
        } catch (const std::system_error& error) {
            return Error(error.what()).context("starting the watcher thread");
        }
        return {};
    }

    void stop() {
        if (m_thread.joinable()) {
            uint64_t one = 1;
            // A full counter still leaves the descriptor readable, so a failed write cannot lose the wake-up.
            (void)!::write(m_wake.get(), &one, sizeof one);
            m_thread.join();
        }
        m_inotify.reset();
        m_wake.reset();
    }

    const fs::path& root() const { return m_root; }

private:
    // Watches `folder` and, below it, every folder the vault walk enters; appends the notes found
    // to `notes` when given. The watch is added before the folder is listed, so an entry created
    // in between is either listed or reported. Which of several paths a folder is entered at
    // depends on the walk from the root, so a walk below the root that meets a link asks for
    // that walk (rewalk).
    Result<void> watch_tree(const fs::path& folder, std::vector<FolderIdentity> inside, std::vector<fs::path>* notes) {
        WatchingWalk walk(*this, notes);
        auto walked = walk_vault(folder, walk, std::move(inside), WalkStart::Own, m_root);
        if (walk.met_links && folder != m_root) due_rewalk();
        return walked;
    }

    class WatchingWalk final : public VaultWalkVisitor {
    public:
        WatchingWalk(Impl& impl, std::vector<fs::path>* notes) : m_impl(impl), m_notes(notes) {}
        Result<bool> entering_identified_folder(const fs::path& folder, const FolderIdentity& identity) override {
            int wd = ::inotify_add_watch(m_impl.m_inotify.get(), folder.c_str(), k_folder_mask);
            if (wd < 0) {
                // Gone again, unreadable or replaced by a file: the walk leaves such folders out too.
                if (errno == ENOENT || errno == EACCES || errno == ENOTDIR) return false;
                return errno_error().context("watching " + path_text_lossy(folder));
            }
            m_impl.remember(wd, folder, identity);
            return true;
        }
        void passed_link(const fs::path&, const FolderIdentity&) override { met_links = true; }
        void met_link(const fs::path& link) override {
            met_links = true;
            m_impl.m_link_entries.insert(link);
            m_impl.watch_landings(link);
        }
        // Every file named like a note, as a file event for it would be.
        void note_file(const fs::path& path, bool) override {
            if (m_notes) m_notes->push_back(path);
        }

        bool met_links = false;

    private:
        Impl& m_impl;
        std::vector<fs::path>* m_notes;
    };

    void remember(int wd, const fs::path& folder, const FolderIdentity& identity) {
        m_unreached.erase(wd);
        auto& paths = m_paths_of[wd];
        if (std::find(paths.begin(), paths.end(), folder) == paths.end()) {
            // A second path: the first may be one through a link whose target the folder left
            // outside the vault, which no event reports.
            if (!paths.empty()) due_rewalk();
            paths.push_back(folder);
        }
        m_wd_of[folder] = wd;
        m_identity_of[wd] = identity;
    }

    void due_rewalk() { m_rewalk_due = m_rescan_due = true; }

    void find_holders() {
        const auto holders = vault_holders(m_root);
        m_holders = IdentitySet(holders.begin(), holders.end());
    }

    // Watches each folder where an entry looked up on the way to the link's target lives (outside
    // the vault too, where nothing else is watched), so that the link coming to lead elsewhere
    // (its target made, moved in or away, replaced) is seen. Not the folders holding the vault:
    // they hold the vault's own entry, and a link to them is never followed.
    void watch_landings(const fs::path& link) {
        for (auto& landing : link_landings(link)) {
            const auto identity = folder_identity(landing.folder);
            if (!identity || m_holders.contains(*identity)) continue;
            const int wd = ::inotify_add_watch(m_inotify.get(), landing.folder.c_str(), k_folder_mask);
            if (wd < 0) continue;  // what cannot be watched there the next rewalk looks at again
            m_landings[wd].insert(std::move(landing.name));
        }
    }

    // Ends a watch no path or link needs any longer.
    void end_watch(int wd) {
        if (m_landings.count(wd)) return;
        ::inotify_rm_watch(m_inotify.get(), wd);
        m_identity_of.erase(wd);
    }

    // Drops the paths of `folder` and of every folder below it. Unless the folder itself was
    // deleted (its watch ends by itself), a watch left without a path waits for the end of the
    // buffer: it may end by itself too (IN_IGNORED) or be found again where it was moved within
    // the vault; the others end then. A departure that took links with it, or left a folder
    // watched at another path, asks for the walk from the root, which alone knows where such
    // folders are entered now; a plain one looks up no link.
    void forget_tree(const fs::path& folder, Departure departure) {
        for (auto it = m_wd_of.lower_bound(folder); it != m_wd_of.end() && path_within(it->first, folder);) {
            auto paths = m_paths_of.find(it->second);
            if (paths != m_paths_of.end()) {
                std::erase(paths->second, it->first);
                if (paths->second.empty()) {
                    if (departure != Departure::Deleted || it->first != folder) m_unreached.insert(it->second);
                    m_paths_of.erase(paths);
                } else {
                    due_rewalk();
                }
            }
            it = m_wd_of.erase(it);
        }
        auto links = m_link_entries.lower_bound(folder);
        if (links != m_link_entries.end() && path_within(*links, folder)) due_rewalk();
    }

    void end_unreached() {
        for (int wd : m_unreached) end_watch(wd);
        m_unreached.clear();
    }

    // Watches every folder the walk from the root enters, at the path it enters it by, and ends
    // the watches it no longer reaches, so what is watched is what a sync lists. A watch the walk
    // enters again keeps its number, so events already queued for it still find their folder.
    void rewalk() {
        auto before = std::move(m_paths_of);
        auto link_entries_before = std::move(m_link_entries);
        auto landings_before = std::move(m_landings);
        m_paths_of.clear();
        m_wd_of.clear();
        m_link_entries.clear();
        m_landings.clear();
        find_holders();
        if (auto walked = watch_tree(m_root, {}, nullptr); !walked.ok()) {
            // Where the walk did not get to, the old watches are all there is.
            m_handler(walked.error());
            for (auto& [wd, paths] : before) {
                if (m_paths_of.count(wd)) continue;
                for (const auto& path : paths) m_wd_of.try_emplace(path, wd);
                m_paths_of.emplace(wd, std::move(paths));
            }
            m_link_entries.merge(link_entries_before);
            for (auto& [wd, names] : landings_before) m_landings[wd].merge(names);
        }
        for (const auto& entry : before)
            if (!m_paths_of.count(entry.first)) end_watch(entry.first);
        for (const auto& entry : landings_before)
            if (!m_paths_of.count(entry.first)) end_watch(entry.first);
        for (int wd : m_unreached)
            if (!m_paths_of.count(wd)) end_watch(wd);
        m_unreached.clear();
    }

    void forget_watch(int wd) {
        m_unreached.erase(wd);
        m_identity_of.erase(wd);
        m_landings.erase(wd);
        auto paths = m_paths_of.find(wd);
        if (paths == m_paths_of.end()) return;
        for (const auto& path : paths->second) {
            auto it = m_wd_of.find(path);
            if (it != m_wd_of.end() && it->second == wd) m_wd_of.erase(it);
        }
        m_paths_of.erase(paths);
    }

    // The folders above `folder` up to the root, for the walk's loop guard.
    std::vector<FolderIdentity> ancestors_of(const fs::path& folder) const {
        std::vector<FolderIdentity> out;
        fs::path prefix;
        for (const auto& part : folder) {
            prefix /= part;
            if (!path_within(prefix, m_root)) continue;
            if (auto identity = folder_identity(prefix)) out.push_back(*identity);
        }
        return out;
    }

    void deliver() {
        for (;;) {
            pollfd fds[2] = {{m_inotify.get(), POLLIN, 0}, {m_wake.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                m_handler(errno_error().context("waiting for file events"));
                return;
            }
            if (fds[1].revents) return;
            if (fds[0].revents & (POLLERR | POLLNVAL)) {
                m_handler(Error("inotify descriptor failed"));
                return;
            }
            if (fds[0].revents & POLLIN) drain();
        }
    }

    void drain() {
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            ssize_t length = ::read(m_inotify.get(), buffer, sizeof buffer);
            if (length < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN) m_handler(errno_error().context("reading file events"));
                return;
            }
            for (ssize_t offset = 0; offset < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                handle(*event);
                offset += ssize_t(sizeof(inotify_event) + event->len);
            }
            // At most once per buffer read, and only for watches not ended or found again by
            // then, so deleting a tree of folders does not walk the vault once per folder; the
            // rescan comes after the walk, so a sync it starts misses nothing.
            if (m_rewalk_due) rewalk();
            else end_unreached();
            if (m_rescan_due) emit(FsEventKind::Rescan);
            m_rewalk_due = m_rescan_due = false;
        }
    }

    void emit(FsEventKind kind, std::vector<fs::path> paths = {}, bool writing = false) {
        m_handler(VaultFsEvent{kind, std::move(paths), writing});
    }

    // An entry on the way to a link's target changed: the link may lead elsewhere now.
    void check_landing(const inotify_event& event) {
        auto landing = m_landings.find(event.wd);
        if (landing == m_landings.end()) return;
        if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) due_rewalk();
        else if (event.len && (event.mask & (IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM)) &&
                 landing->second.count(event.name))
            due_rewalk();
    }

    void handle(const inotify_event& event) {
        if (event.mask & IN_Q_OVERFLOW) {
            // Folder creations and removals may be among the lost events: watch everything again first.
            due_rewalk();
            return;
        }
        if (event.mask & IN_IGNORED) {
            forget_watch(event.wd);
            return;
        }
        check_landing(event);
        auto found = m_paths_of.find(event.wd);
        if (found == m_paths_of.end()) return;
        if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
            // Below the root the parent's own event tells the same; the root has no parent here.
            const auto& paths = found->second;
            if (std::find(paths.begin(), paths.end(), m_root) != paths.end()) m_rescan_due = true;
            return;
        }
        if (event.len == 0) return;
        const fs::path name(event.name);
        std::vector<fs::path> paths;
        for (const auto& folder : found->second) paths.push_back(folder / name);

        if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
            const Arrival arrival = (event.mask & IN_ISDIR) ? Arrival{true, false} : arrival_of(paths.front());
            if (arrival.link && !is_skipped_folder_name(name.native())) {
                // Where the walk from the root enters the folders it leads to depends on the order
                // of every link of the vault.
                due_rewalk();
            } else if (arrival.folder) {
                folder_arrived(paths, name);
            } else {
                emit(FsEventKind::Create, std::move(paths), (event.mask & IN_CREATE) != 0);
            }
        } else if (event.mask & (IN_DELETE | IN_MOVED_FROM)) {
            if (m_link_entries.count(paths.front())) {
                // A link replaced in place comes as its replacement's arrival alone.
                due_rewalk();
            } else if ((event.mask & IN_ISDIR) || m_wd_of.count(paths.front())) {
                const auto departure = (event.mask & IN_DELETE) && (event.mask & IN_ISDIR) ? Departure::Deleted
                                                                                          : Departure::UnlinkedOrMoved;
                for (const auto& path : paths) forget_tree(path, departure);
                if (!is_skipped_folder_name(name.native())) m_rescan_due = true;
            } else {
                emit(FsEventKind::Remove, std::move(paths));
            }
        } else if (event.mask & (IN_MODIFY | IN_CLOSE_WRITE)) {
            if (!(event.mask & IN_ISDIR)) emit(FsEventKind::Modify, std::move(paths), (event.mask & IN_CLOSE_WRITE) == 0);
        }
    }

    void folder_arrived(const std::vector<fs::path>& paths, const fs::path& name) {
        if (is_skipped_folder_name(name.native())) return;
        std::vector<fs::path> notes;
        for (const auto& path : paths) {
            if (auto watched = watch_tree(path, ancestors_of(path.parent_path()), &notes); !watched.ok()) {
                dev_log_write(LogLevel::Warn, "watcher", "watch_failed", {log_error_field(watched.error())});
                m_handler(watched.error());
            }
        }
        if (!notes.empty()) emit(FsEventKind::Create, std::move(notes));
    }

    const fs::path m_root;
    FsEventHandler m_handler;
    UniqueFd m_inotify;
    UniqueFd m_wake;
    std::thread m_thread;
    // Touched by start() before the thread exists, then by the delivery thread alone.
    std::unordered_map<int, std::vector<fs::path>> m_paths_of;  // watch → the folder paths it serves
    std::map<fs::path, int> m_wd_of;                           // folder path → watch
    std::unordered_map<int, FolderIdentity> m_identity_of;     // watch → its folder
    std::set<fs::path> m_link_entries;                         // links to a folder or to nothing, in watched folders
    std::unordered_map<int, std::set<std::string>> m_landings;  // watch → entries on the way to a link's target
    IdentitySet m_holders;                                     // the root and the folders above it
    std::unordered_set<int> m_unreached;                       // watches left without a path, in force
    bool m_rewalk_due = false;                                 // from the root, at the end of the buffer
    bool m_rescan_due = false;
};

InotifyWatcher::InotifyWatcher(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

InotifyWatcher::~InotifyWatcher() { stop(); }

Result<std::unique_ptr<InotifyWatcher>> InotifyWatcher::start(const fs::path& root, FsEventHandler handler) {
    auto impl = std::make_unique<Impl>(root, std::move(handler));
    TRY(impl->open());
    TRY(impl->start_thread());
    return std::unique_ptr<InotifyWatcher>(new InotifyWatcher(std::move(impl)));
}

void InotifyWatcher::stop() {
    if (m_impl) m_impl->stop();
}

const fs::path& InotifyWatcher::root() const { return m_impl->root(); }

}  // namespace halvo
