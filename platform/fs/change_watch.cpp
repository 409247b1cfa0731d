/*
 * Turns inotify notifications into calls that name the changed folders. The caller's thread adds
 * and removes watches in sync, while one thread of the watch's own polls, reads and looks up each
 * notification in the same two maps, so both work under the mutex. Changes from one read are
 * gathered and handed over in a single call after the lock is released. Ending goes through the
 * eventfd: the destructor writes to it, joins the thread, and only then may the descriptors be
 * closed.
 */
#include "platform/fs/change_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

namespace platform::fs {

namespace fs = std::filesystem;
using platform::error::IoError;

namespace {

// Everything but reading: access, open and closing what was only read are
// never asked for.
constexpr std::uint32_t change_mask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                      IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;

std::string reason_of(int error) {
  // strerror would speak of a full device here, but inotify_add_watch uses ENOSPC for the limit on
  // watches.
  if (error == ENOSPC) return "the system's limit of watched folders is reached";
  return std::strerror(error);
}

}  // namespace

std::string ChangeWatch::Failure::message() const {
  return "cannot watch " + path.string() + " for changes: " + reason;
}

// The two maps mirror each other: a descriptor is in a root's wds exactly when that root is in the
// descriptor's roots. Change both together, or watches leak or are removed while another root
// needs them.
struct ChangeWatch::State {
  int inotify = -1;
  int wake = -1;  // an eventfd that tells the thread to end
  OnChanges on_changes;
  SkipFolder skip;
  std::thread thread;

  struct Watched {
    std::set<int> wds;
    int own = -1;  // the path's own watch
    // Set when the kernel removed the path's own watch; the entry stays until sync removes it and
    // adds the path afresh.
    bool dropped = false;
  };
  struct Wd {
    fs::path dir;
    std::set<fs::path> roots;
    bool is_dir = true;
  };
  mutable std::mutex mutex;
  std::map<fs::path, Watched> roots;  // guarded by `mutex`
  std::unordered_map<int, Wd> wds;    // guarded by `mutex`
  // A folder below a watched one is not watched: its changes go unseen, so
  // no change can be told by folder any more. Guarded by `mutex`.
  bool incomplete = false;

  ~State() {
    if (inotify >= 0) ::close(inotify);
    if (wake >= 0) ::close(wake);
  }

  // Adds one watch for `root`; the error number on failure.
  int add_one(const fs::path& root, const fs::path& dir, std::uint32_t extra, bool is_dir = true) {
    // The kernel answers the same descriptor for an inode already watched. With roots /x and /x/y,
    // the folder /x/y has one entry in wds that lists both roots.
    const int wd = ::inotify_add_watch(inotify, dir.c_str(), change_mask | extra);
    if (wd < 0) return errno;
    auto& w = wds[wd];
    w.dir = dir;
    w.is_dir = is_dir;
    w.roots.insert(root);
    roots[root].wds.insert(wd);
    return 0;
  }

  // Watches the folders under `dir` (already watched itself) for `root`.
  // Folders that cannot be listed or watched are passed over, except when
  // the system's limit is reached, which is answered.
  int add_below(const fs::path& root, const fs::path& dir) {
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // is_directory follows links, so a link to a folder has to be ruled out separately.
      if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
      // Called with the mutex held, here and in handle, so skip must not call back into the watch:
      // the mutex is not recursive.
      if (skip && skip(it->path())) {
        it.disable_recursion_pending();
        continue;
      }
      // The flags make the call fail if the folder was swapped for a link or a file since the test
      // above.
      const int e = add_one(root, it->path(), IN_ONLYDIR | IN_DONT_FOLLOW);
      if (e == ENOSPC) return e;
      if (e != 0) {
        incomplete = true;
        it.disable_recursion_pending();
      }
    }
    if (ec) incomplete = true;
    return 0;
  }

  // Does nothing for an unknown root, so add_root can call it even when nothing was recorded. A
  // kernel watch goes only when its last root leaves it.
  void remove_root(const fs::path& root) {
    auto found = roots.find(root);
    if (found == roots.end()) return;
    for (int wd : found->second.wds) {
      auto w = wds.find(wd);
      if (w == wds.end()) continue;
      w->second.roots.erase(root);
      if (w->second.roots.empty()) {
        ::inotify_rm_watch(inotify, wd);
        wds.erase(w);
      }
    }
    roots.erase(found);
  }

  // The error number when `root` cannot be watched.
  int add_root(const fs::path& root) {
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) return errno;
    if (int e = add_one(root, root, 0, S_ISDIR(st.st_mode)); e != 0) {
      remove_root(root);
      return e;
    }
    // Must come before add_below: the set holds just this one descriptor now, so its first element
    // is the root's own.
    roots[root].own = *roots[root].wds.begin();
    if (S_ISDIR(st.st_mode)) {
      if (int e = add_below(root, root); e != 0) {
        // Gives up the watches added so far, so a root that hits the limit is not left half
        // watched.
        remove_root(root);
        return e;
      }
    }
    return 0;
  }

  // One notification, told in `out`; whether it counts as a change.
  bool handle(const inotify_event& e, Changes& out) {
    // Tested before the lookup, as an overflow belongs to no watch; notifications were lost, so no
    // folder can be named.
    if ((e.mask & IN_Q_OVERFLOW) != 0) {
      out.everything = true;
      return true;
    }
    std::lock_guard lock(mutex);
    auto w = wds.find(e.wd);
    if (w == wds.end()) {
      // The echo of our own inotify_rm_watch in remove_root, not a change. Anything else for an
      // unknown descriptor was queued before the removal, and its path is no longer known.
      if ((e.mask & IN_IGNORED) != 0) return false;
      out.everything = true;
      return true;
    }
    if ((e.mask & IN_IGNORED) != 0) {
      bool own = false;
      for (const fs::path& root : w->second.roots) {
        auto r = roots.find(root);
        if (r == roots.end()) continue;
        r->second.wds.erase(e.wd);
        if (r->second.own == e.wd) {
          r->second.dropped = true;
          own = true;
        }
      }
      // A deleted subfolder is told by its path, but losing a root's own watch or a watched file
      // is told as everything.
      if (own || !w->second.is_dir) {
        out.everything = true;
      } else {
        out.folders.push_back(w->second.dir);
      }
      wds.erase(w);
      return true;
    }
    const bool is_dir = (e.mask & IN_ISDIR) != 0;
    // Notifications about the watched object itself carry no name; those about an entry in a
    // folder do.
    const bool named = e.len > 0 && e.name[0] != '\0';
    // Only what happens to entries of a watched folder is told by folder; a
    // moved folder keeps its watches under the old path.
    if (!w->second.is_dir || !named || (e.mask & IN_MOVE_SELF) != 0 ||
        (is_dir && (e.mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB)) != 0)) {
      constexpr std::uint32_t written = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE;
      if ((e.mask & IN_DELETE_SELF) != 0 && w->second.is_dir && !named) {
        out.folders.push_back(w->second.dir);
      } else if (!w->second.is_dir && (e.mask & ~written) == 0) {
        // A watched file written or its access changed: told as itself.
        out.folders.push_back(w->second.dir);
      } else {
        out.everything = true;
      }
    } else {
      // Writing /s/a/b/x arrives on the watch of /s/a/b with the name "x", and /s/a/b is told.
      out.folders.push_back(w->second.dir);
    }
    if (is_dir && (e.mask & (IN_CREATE | IN_MOVED_TO)) != 0 && named) {
      const fs::path dir = w->second.dir / e.name;
      // Copied, like the path, because add_one inserts into wds, and a rehash would invalidate the
      // iterator w.
      const std::set<fs::path> owners = w->second.roots;
      if (!(skip && skip(dir))) {
        // Entries made before the watch below is in place raise no notification, so the whole tree
        // is told as unknown. add_below then finds subfolders that already exist.
        out.trees.push_back(dir);
        for (const fs::path& root : owners) {
          if (add_one(root, dir, IN_ONLYDIR | IN_DONT_FOLLOW) == 0) {
            add_below(root, dir);
          } else {
            incomplete = true;
          }
        }
      }
    }
    // Comes last so that a failure during this very notification counts. Nothing resets the flag.
    if (incomplete) out.everything = true;
    return true;
  }

  void run() {
    // Aligned because the bytes are read in place as inotify_event, and large enough for many
    // notifications at once.
    alignas(inotify_event) std::array<char, 64 * 1024> buf;
    std::array<pollfd, 2> fds{pollfd{inotify, POLLIN, 0}, pollfd{wake, POLLIN, 0}};
    for (;;) {
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if ((fds[1].revents & POLLIN) != 0) return;
      const ssize_t n = ::read(inotify, buf.data(), buf.size());
      // The descriptor is non-blocking, so a read with nothing to give returns here and the loop
      // polls again.
      if (n <= 0) continue;
      bool changed = false;
      Changes changes;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf.data() + at);
        // handle stands on the left so that it runs for each notification, even once changed is
        // true.
        changed = handle(*e, changes) || changed;
        // The name's length, padding included, varies: a len of 16 after the 16-byte header moves
        // on by 32.
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
      if (changed) on_changes(changes);
    }
  }
};

std::expected<std::unique_ptr<ChangeWatch>, IoError> ChangeWatch::start(OnChange on_change, SkipFolder skip) {
  return start_naming([on_change = std::move(on_change)](const Changes&) { on_change(); }, std::move(skip));
}

std::expected<std::unique_ptr<ChangeWatch>, IoError> ChangeWatch::start_naming(OnChanges on_changes,
                                                                               SkipFolder skip) {
  auto state = std::make_shared<State>();
  state->inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (state->inotify < 0) return std::unexpected(IoError::last_os_error());
  state->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (state->wake < 0) return std::unexpected(IoError::last_os_error());
  state->on_changes = std::move(on_changes);
  state->skip = std::move(skip);
  // Started last, since run uses the callbacks and descriptors without a lock. The raw pointer
  // holds because the destructor joins the thread before releasing the state.
  state->thread = std::thread([s = state.get()] { s->run(); });
  return std::unique_ptr<ChangeWatch>(new ChangeWatch(std::move(state)));
}

// Must not run inside the change callback: that is the watch's own thread, which cannot join
// itself.
ChangeWatch::~ChangeWatch() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t w = ::write(state_->wake, &one, sizeof one);
  if (state_->thread.joinable()) state_->thread.join();
}

std::vector<ChangeWatch::Failure> ChangeWatch::sync(const std::vector<fs::path>& paths) {
  std::lock_guard lock(state_->mutex);
  const std::set<fs::path> wanted(paths.begin(), paths.end());
  // Collected first, because remove_root erases from the map being walked.
  std::vector<fs::path> gone;
  for (const auto& [root, watched] : state_->roots) {
    if (!wanted.contains(root) || watched.dropped) gone.push_back(root);
  }
  for (const fs::path& root : gone) state_->remove_root(root);
  std::vector<Failure> failures;
  for (const fs::path& path : paths) {
    // Also passes over a path listed twice, once its first mention has been added.
    if (state_->roots.contains(path)) continue;
    if (int e = state_->add_root(path); e != 0) failures.push_back({path, reason_of(e)});
  }
  return failures;
}

std::vector<fs::path> ChangeWatch::watched() const {
  std::lock_guard lock(state_->mutex);
  std::vector<fs::path> out;
  for (const auto& [root, w] : state_->roots) {
    if (!w.dropped) out.push_back(root);
  }
  return out;
}

std::size_t ChangeWatch::watch_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->wds.size();
}

}  // namespace platform::fs
