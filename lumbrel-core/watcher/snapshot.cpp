/*
 * Decides whether a coffer's folders have settled by taking two snapshots with a pause between
 * them and comparing them. A snapshot maps each path to its size, modification time and an error
 * number. It covers either every folder in full or just the places named as changed, and both ways
 * feed files through the same callback. The file system is read on blocking threads, while the
 * pause is an asynchronous sleep.
 */
#include "lumbrel-core/watcher/snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "lumbrel-core/base/file_stamp.hpp"
#include "lumbrel-core/blocking/blocking.hpp"
#include "platform/fs/file.hpp"
#include "platform/runtime/time.hpp"

namespace lumbrel_core::watcher {

namespace {

namespace fs = std::filesystem;

// An entry that could not be looked at, by why.
void put_unreadable(FolderSnapshot& snapshot, const fs::path& path, int err) {
  // The third number is never 0 here, so an unreadable entry cannot equal a readable one, whose
  // third number is 0. An unknown error is stored as 1.
  snapshot.emplace(path.native(), std::array<std::uint64_t, 3>{0, 0, static_cast<std::uint64_t>(err > 0 ? err : 1)});
}

// `stat` of each walked file, its folder opened once for the files that
// share it: a tree's files come folder by folder, and a path looked up in
// full costs the kernel a walk of every folder above it.
class Stats {
 public:
  // Returns 0 or the error number. For "/a/b/c.txt" the slash is at 4, so "/a/b" is opened and
  // "c.txt" is looked up in it.
  int stat(const fs::path& file, struct stat& st) {
    const std::string& p = file.native();
    const std::size_t slash = p.rfind('/');
    // With no slash, or only the leading one, there is no parent worth keeping open.
    if (slash == std::string::npos || slash == 0) return ::stat(p.c_str(), &st) == 0 ? 0 : errno;
    const std::string_view parent(p.data(), slash);
    if (!folder_ || parent != folder_path_) {
      folder_.reset();
      // `open` needs a terminated string, which the view into the file's path is not.
      folder_path_.assign(parent);
      int fd;
      do {
        // `O_PATH` is enough for lookups and does not need read permission on the folder.
        fd = ::open(folder_path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      } while (fd < 0 && errno == EINTR);
      // Looked up in full, as before, when the folder cannot be opened.
      if (fd < 0) return ::stat(p.c_str(), &st) == 0 ? 0 : errno;
      folder_.emplace(fd);
    }
    // Flags of 0 follow symbolic links, as the full `stat` calls above do.
    return ::fstatat(folder_->fd(), p.c_str() + slash + 1, &st, 0) == 0 ? 0 : errno;
  }

 private:
  std::optional<platform::fs::File> folder_;
  std::string folder_path_;
};

void put(FolderSnapshot& snapshot, Stats& stats, const fs::path& file) {
  struct stat st {};
  // A file that vanishes during the walk is recorded with its error rather than left out.
  if (const int err = stats.stat(file, st); err != 0) return put_unreadable(snapshot, file, err);
  const base::FileStamp stamp = base::file_stamp_of(st);
  snapshot.emplace(file.native(), std::array<std::uint64_t, 3>{stamp.size, stamp.mtime_ns, 0});
}

}  // namespace

std::optional<FolderSnapshot> folder_snapshot(const std::vector<CofferFolder>& folders,
                                              std::span<const manifest::FolderIdentity> left_out,
                                              const manifest::ChangedRoots* changed) {
  FolderSnapshot snapshot;
  // Lives for one snapshot, so the next one opens each folder afresh.
  Stats stats;
  const auto file = [&](const fs::path& f) -> std::expected<void, manifest::ManifestError> {
    put(snapshot, stats, f);
    return {};
  };
  const manifest::UnshareableSink unreadable = [&](manifest::Unshareable u) { put_unreadable(snapshot, u.path, 0); };
  // Null asks for a whole walk; an empty set of changes gives an empty snapshot.
  if (changed != nullptr) {
    for (const CofferFolder& folder : folders) {
      const auto told = changed->find(folder.path);
      if (told == changed->end()) continue;
      const fs::path& root = folder.path;
      struct stat st {};
      // A root that cannot be reached means no snapshot at all, whereas a changed folder below it
      // may be missing.
      if (::stat(root.c_str(), &st) != 0) return std::nullopt;
      if (!S_ISDIR(st.st_mode)) {
        put(snapshot, stats, root);
        continue;
      }
      // Joining an empty path would append a slash and give the root's files differently spelled
      // paths.
      const auto place = [&](const std::string& rel) { return rel.empty() ? root : root / rel; };
      // A changed folder that is gone holds nothing; one that cannot be
      // listed is in it as such, as in a whole walk.
      const auto listed = [&](const std::string& rel, const std::expected<void, manifest::ManifestError>& done) {
        if (done) return;
        const auto* io = done.error().get_if<manifest::ManifestError::Io>();
        const std::optional<int> code = io == nullptr ? std::nullopt : io->source.raw_os_error();
        // `ENOTDIR` covers a folder that has since been replaced by a file.
        if (code == ENOENT || code == ENOTDIR || done.error().is<manifest::ManifestError::NotADirectory>()) return;
        put_unreadable(snapshot, place(rel), code.value_or(0));
      };
      for (const std::string& rel : told->second.folders) {
        listed(rel, manifest::list_folder(place(rel), file, [](const fs::path&) {}, left_out, unreadable));
      }
      for (const std::string& rel : told->second.trees) {
        listed(rel, manifest::walk_folder(place(rel), file, left_out, unreadable));
      }
    }
    return snapshot;
  }
  for (const CofferFolder& folder : folders) {
    struct stat st {};
    if (::stat(folder.path.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISDIR(st.st_mode)) {
      put(snapshot, stats, folder.path);
      continue;
    }
    auto walked = manifest::walk_folder(folder.path, file, left_out, unreadable);
    // In a whole walk a failure at the top of a folder discards the snapshot instead of being
    // recorded in it.
    if (!walked) return std::nullopt;
  }
  return snapshot;
}

// Owns its arguments, so it can run on another thread while the caller's coroutine is suspended.
std::optional<FolderSnapshot> take_folder_snapshot(std::vector<CofferFolder> folders,
                                                   std::vector<manifest::FolderIdentity> left_out,
                                                   std::optional<manifest::ChangedRoots> changed) {
  return folder_snapshot(folders, left_out, changed ? &*changed : nullptr);
}

asio::awaitable<bool> watched_paths(std::vector<CofferFolder> folders, std::chrono::nanoseconds settle,
                                    std::vector<manifest::FolderIdentity> left_out,
                                    std::optional<manifest::ChangedRoots> changed) {
  // Copies the arguments because the second step needs them too; that one can move them.
  auto first_step = [folders, left_out, changed]() mutable {
    return take_folder_snapshot(std::move(folders), std::move(left_out), std::move(changed));
  };
  auto first = co_await blocking::run_blocking(std::move(first_step));
  if (!first) co_return false;
  co_await platform::runtime::sleep(std::chrono::duration_cast<platform::runtime::Duration>(settle));
  auto second_step = [folders = std::move(folders), left_out = std::move(left_out),
                      changed = std::move(changed)]() mutable {
    return take_folder_snapshot(std::move(folders), std::move(left_out), std::move(changed));
  };
  auto second = co_await blocking::run_blocking(std::move(second_step));
  // A file that grew from 10 to 20 bytes, appeared or vanished makes the snapshots differ. One
  // that fails with the same error both times counts as unchanged.
  co_return second && *second == *first;
}

}  // namespace lumbrel_core::watcher
