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
    // in between is either listed or reported.
    Result<void> watch_tree(const fs::path& folder, std::vector<FolderIdentity> inside, std::vector<fs::path>* notes) {
        WatchingWalk walk(*this, notes);
        return walk_vault(folder, walk, std::move(inside));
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
        void passed_link(const fs::path& link, const FolderIdentity& folder) override {
            m_impl.m_links.insert_or_assign(link, folder);
        }
        void met_link(const fs::path& link) override { m_impl.m_link_entries.insert(link); }
        // Every file named like a note, as a file event for it would be.
        void note_file(const fs::path& path, bool) override {
            if (m_notes) m_notes->push_back(path);
        }

    private:
        Impl& m_impl;
        std::vector<fs::path>* m_notes;
    };

    void remember(int wd, const fs::path& folder, const FolderIdentity& identity) {
        m_unreached.erase(wd);
        auto& paths = m_paths_of[wd];
        if (std::find(paths.begin(), paths.end(), folder) == paths.end()) paths.push_back(folder);
        m_wd_of[folder] = wd;
        m_identity_of[wd] = identity;
    }

    // Drops the paths of `folder` and of every folder below it, and the links passed there. Unless
    // the folder itself was deleted (its watch ends by itself), a watch left without a path waits
    // for the end of the buffer: it may end by itself too (IN_IGNORED), be found again where it
    // was moved within the vault, or be a folder still reached through another link, which is
    // then walked from that link (reach_again).
    void forget_tree(const fs::path& folder, Departure departure) {
        for (auto it = m_wd_of.lower_bound(folder); it != m_wd_of.end() && path_within(it->first, folder);) {
            auto paths = m_paths_of.find(it->second);
            if (paths != m_paths_of.end()) {
                std::erase(paths->second, it->first);
                if (paths->second.empty()) {
                    if (departure != Departure::Deleted || it->first != folder) m_unreached.insert(it->second);
                    m_paths_of.erase(paths);
                } else {
                    m_thinned.insert(it->second);  // the paths left may lead nowhere now
                }
            }
            it = m_wd_of.erase(it);
        }
        for (auto it = m_links.lower_bound(folder); it != m_links.end() && path_within(it->first, folder);)
            it = m_links.erase(it);
        for (auto it = m_link_entries.lower_bound(folder); it != m_link_entries.end() && path_within(*it, folder);)
            it = m_link_entries.erase(it);
    }

    // After a buffer's departures: the paths a watch kept are checked (a second path through a
    // link leads nowhere once the link's target left); a watch left without a path is walked
    // again from the first link, in walk order, that still leads to its folder from a watched
    // folder, which is where the walk from the root now enters it; the others end. A folder that
    // left may have gone where a link not entered now leads, so those links are walked too. Only
    // those folders are walked, however large the vault.
    void reach_again() {
        for (int wd : m_thinned) drop_paths_leading_elsewhere(wd);
        m_thinned.clear();
        if (!m_unreached.empty()) walk_from_other_links();
        for (int wd : m_unreached) {
            ::inotify_rm_watch(m_inotify.get(), wd);
            m_identity_of.erase(wd);
        }
        m_unreached.clear();
    }

    void drop_paths_leading_elsewhere(int wd) {
        auto paths = m_paths_of.find(wd);
        auto identity = m_identity_of.find(wd);
        if (paths == m_paths_of.end() || identity == m_identity_of.end()) return;
        std::erase_if(paths->second, [&](const fs::path& path) {
            if (folder_identity(path) == identity->second) return false;
            if (auto it = m_wd_of.find(path); it != m_wd_of.end() && it->second == wd) m_wd_of.erase(it);
            return true;
        });
        if (paths->second.empty()) {
            m_paths_of.erase(paths);
            m_unreached.insert(wd);
        }
    }

    void walk_from_other_links() {
        std::unordered_set<FolderIdentity, FolderIdentityHash> unreached;
        for (int wd : m_unreached)
            if (auto identity = m_identity_of.find(wd); identity != m_identity_of.end()) unreached.insert(identity->second);
        // In walk order; several links to one folder enter it at the first.
        std::set<fs::path> starts;
        for (const auto& [link, folder] : m_links)
            if (unreached.count(folder) && m_wd_of.count(link.parent_path()) && folder_identity(link) == folder)
                starts.insert(link);
        for (const auto& link : m_link_entries) {
            if (m_wd_of.count(link) || !m_wd_of.count(link.parent_path())) continue;
            const auto folder = folder_identity(link);
            // One passed that still leads where it did is a start above or nothing to walk.
            const auto passed = m_links.find(link);
            if (folder && (passed == m_links.end() || passed->second != *folder)) starts.insert(link);
        }
        if (starts.empty()) return;
        // Every folder watched counts as entered, so the walk enters none of them a second time.
        std::vector<FolderIdentity> entered;
        for (const auto& entry : m_paths_of)
            if (auto identity = m_identity_of.find(entry.first); identity != m_identity_of.end())
                entered.push_back(identity->second);
        WatchingWalk walk(*this, nullptr);
        const std::vector<fs::path> in_order(starts.begin(), starts.end());
        if (auto walked = walk_vault(in_order, walk, std::move(entered), WalkStart::ThroughLink); !walked.ok()) {
            dev_log_write(LogLevel::Warn, "watcher", "watch_failed", {log_error_field(walked.error())});
            m_handler(walked.error());
        }
    }

    // Watches every folder the walk from the root enters, at the path it enters it by, and ends
    // the watches it no longer reaches, so what is watched is what a sync lists. A watch the walk
    // enters again keeps its number, so events already queued for it still find their folder.
    void rewalk() {
        auto before = std::move(m_paths_of);
        auto links_before = std::move(m_links);
        auto link_entries_before = std::move(m_link_entries);
        m_paths_of.clear();
        m_wd_of.clear();
        m_links.clear();
        m_link_entries.clear();
        if (auto walked = watch_tree(m_root, {}, nullptr); !walked.ok()) {
            // Where the walk did not get to, the old watches are all there is.
            m_handler(walked.error());
            for (auto& [wd, paths] : before) {
                if (m_paths_of.count(wd)) continue;
                for (const auto& path : paths) m_wd_of.try_emplace(path, wd);
                m_paths_of.emplace(wd, std::move(paths));
            }
            m_links.merge(links_before);
            m_link_entries.merge(link_entries_before);
        }
        auto end_watch = [&](int wd) {
            ::inotify_rm_watch(m_inotify.get(), wd);
            m_identity_of.erase(wd);
        };
        for (const auto& entry : before)
            if (!m_paths_of.count(entry.first)) end_watch(entry.first);
        for (int wd : m_unreached)
            if (!m_paths_of.count(wd)) end_watch(wd);
        m_unreached.clear();
        m_thinned.clear();
    }

    void forget_watch(int wd) {
        m_unreached.erase(wd);
        m_thinned.erase(wd);
        m_identity_of.erase(wd);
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
            else if (!m_unreached.empty() || !m_thinned.empty()) reach_again();
            if (m_rescan_due) emit(FsEventKind::Rescan);
            m_rewalk_due = m_rescan_due = false;
        }
    }

    void emit(FsEventKind kind, std::vector<fs::path> paths = {}, bool writing = false) {
        m_handler(VaultFsEvent{kind, std::move(paths), writing});
    }

    void handle(const inotify_event& event) {
        if (event.mask & IN_Q_OVERFLOW) {
            // Folder creations and removals may be among the lost events: watch everything again first.
            m_rewalk_due = m_rescan_due = true;
            return;
        }
        if (event.mask & IN_IGNORED) {
            forget_watch(event.wd);
            return;
        }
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
            if (arrival.link && !is_skipped_folder_name(name.native())) m_link_entries.insert(paths.begin(), paths.end());
            if (arrival.folder) {
                folder_arrived(paths, name);
            } else {
                emit(FsEventKind::Create, std::move(paths), (event.mask & IN_CREATE) != 0);
            }
        } else if (event.mask & (IN_DELETE | IN_MOVED_FROM)) {
            if ((event.mask & IN_ISDIR) || m_wd_of.count(paths.front())) {
                // A link to a folder is no folder (no IN_ISDIR): its target is still there.
                const auto departure = (event.mask & IN_DELETE) && (event.mask & IN_ISDIR) ? Departure::Deleted
                                                                                          : Departure::UnlinkedOrMoved;
                for (const auto& path : paths) forget_tree(path, departure);
                if (!is_skipped_folder_name(name.native())) m_rescan_due = true;
            } else {
                for (const auto& path : paths) {
                    m_links.erase(path);
                    m_link_entries.erase(path);
                }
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
    std::map<fs::path, FolderIdentity> m_links;                // paths through links not entered → their folder
    std::set<fs::path> m_link_entries;                         // links to a folder or to nothing, in watched folders
    std::unordered_set<int> m_unreached;                       // watches left without a path, in force
    std::unordered_set<int> m_thinned;                         // watches that lost a path and kept another
    bool m_rewalk_due = false;                                 // after a queue overflow: from the root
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
