// Watching a vault folder and everything below it through inotify, one watch per folder.
//
// The folders watched are the folders the vault walk enters (list_markdown_files): every folder
// below the root except those named like LAYOUT_SKIP_FOLDERS, symbolic links to folders
// followed (but for those to the vault or a folder holding it), each folder watched at the one
// path the walk enters it by. Which path that is depends on the order of every link of the vault,
// so whenever links are involved the vault is walked again from the root (at most once per
// buffer of events): a link made, replaced or removed; a folder arriving with links in it, or
// at a second path; a folder leaving with links in it, or leaving a watch a path elsewhere. For
// each link the folders where the entries on its way to its target live are watched too, outside
// the vault as well (not the folders holding the vault), so that its target being made, moved in
// or away, or replaced is seen the same way. A folder that leaves without a link around looks up
// no link: its watches end. What inotify reports becomes VaultFsEvents:
// - a file created or moved in: Create; written: Modify; deleted or moved out: Remove; a file
//   created or written in place is marked `writing` until the Modify of its IN_CLOSE_WRITE,
//   since its writer may still hold it open (truncated, its data not yet written);
// - a folder created or moved in: it is watched first and then listed, and every note found in
//   it (at any depth) is reported as one Create, so a note written before its folder's watch
//   existed is not missed;
// - a folder deleted or moved out, a change that has the vault walked again (above; its notes
//   are not reported one by one), the root itself deleted, moved or unmounted, or the kernel's
//   event queue overflowing (after which every folder is watched again): Rescan, meaning that
//   anything may have changed and only a full look at the vault tells what. It comes once, after
//   the other events read with its causes and after any walk they called for.
//
// Threads: start() sets the watches up on the calling thread, then one delivery thread of the
// watcher's own reads the events and calls the handler, one event at a time, in arrival order
// (but for Rescan, above).
// stop() (also run by the destructor) wakes that thread, waits for it to end and closes both
// descriptors; no handler call runs after it returns. stop() must not be called from the
// handler.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "core/result.h"

namespace halvo {

enum class FsEventKind { Create, Modify, Remove, Rescan };

struct VaultFsEvent {
    FsEventKind kind = FsEventKind::Rescan;
    // Full paths: the watched folder's path joined with the entry's name. A folder reached
    // through more than one path (symbolic links) gives one path for each. Empty for Rescan.
    std::vector<std::filesystem::path> paths;
    // A writer may still hold the file open: created or written in place, its closing not yet
    // seen. False for a file moved in, a closed write, a removal and a folder's listing.
    bool writing = false;
};

// An error is a failure to read the events or to watch a new folder (the watch limit reached,
// for instance); the watcher goes on where it can.
using FsEventHandler = std::function<void(const Result<VaultFsEvent>& event)>;

class InotifyWatcher {
public:
    // Watches `root` and the folders below it, then starts the delivery thread.
    // Errors: "watching {root}" when the root cannot be watched (missing, not a folder, no
    // permission), with the system's text as cause; the same for a folder below it when the
    // system refuses for a reason other than the folder having gone or being unreadable (those
    // are left out, as the walk leaves them out); the system's text when inotify, the wake-up
    // descriptor or the thread cannot be made. Nothing is left running on error.
    static Result<std::unique_ptr<InotifyWatcher>> start(const std::filesystem::path& root, FsEventHandler handler);

    ~InotifyWatcher();
    InotifyWatcher(const InotifyWatcher&) = delete;
    InotifyWatcher& operator=(const InotifyWatcher&) = delete;

    // Ends the delivery thread and closes the descriptors. Idempotent.
    void stop();

    const std::filesystem::path& root() const;

    class Impl;

private:
    explicit InotifyWatcher(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace halvo
