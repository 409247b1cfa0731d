/*
 * Writes, checks and removes the received mark of a receiving folder, and makes and removes the
 * partial folder inside it. The functions that take a path first get a descriptor from open_folder
 * and then name files relative to it, so a folder renamed in the middle of a call is still the one
 * worked on. prepare_partial_folder and remove_received_mark change nothing until
 * received_mark_matches_in has found the right id, except that preparing without a coffer id skips
 * that test.
 */
#include "lumbrel-core/download/files/marks.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "lumbrel-core/download/files/held.hpp"
#include "platform/fs/beneath.hpp"
#include "platform/log/log.hpp"

namespace lumbrel_core::download::files {

namespace {

constexpr std::string_view receive_target = "lumbrel_core::download::receive";

// Reads errno, so it has to run before any other call can change it.
std::unexpected<IoError> last_error() { return std::unexpected(IoError::last_os_error()); }

// Whether `name` in `dirfd` is itself a link; a failure to look is no answer.
bool is_link_at(int dirfd, std::string_view name) {
  struct stat st {};
  return ::fstatat(dirfd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

DownloadError partial_is_link() {
  return DownloadError(DownloadError::RefusedWrite{std::string(partial_folder_name), std::string(is_a_link)});
}

}  // namespace

std::expected<platform::fs::File, IoError> open_folder(const std::filesystem::path& folder) {
  if (const auto held = held_folder_of(folder)) {
    if (!names_held_folder(*held, folder)) return std::unexpected(IoError::from_errno(ENOENT));
    // The caller gets a descriptor number of its own, so closing the returned File leaves the held
    // one open for the rest of the round.
    const int copy = ::fcntl(held->dir.fd(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return last_error();
    return platform::fs::File(copy);
  }
  int fd;
  do {
    // O_PATH needs no read permission on the folder, but such a descriptor can neither be listed
    // nor flushed; code that needs that opens the folder again beneath it.
    fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_error();
  return platform::fs::File(fd);
}

std::expected<void, IoError> write_hidden_file_durably(const std::filesystem::path& folder, std::string_view rel,
                                                       std::string_view bytes) {
  auto dir = open_folder(folder);
  if (!dir) return std::unexpected(dir.error());
  return platform::fs::replace_durably_beneath(dir->fd(), std::string(rel), bytes);
}

std::expected<void, IoError> write_received_mark(const std::filesystem::path& folder, const CofferId& coffer) {
  return write_hidden_file_durably(folder, received_mark_name, coffer.to_hex());
}

bool received_mark_matches_in(const platform::fs::File& dir, const CofferId& coffer) {
  const std::string expected = coffer.to_hex();
  int fd;
  do {
    // Without O_NONBLOCK, opening a FIFO that has no writer would wait here; with it the open
    // returns and the file type check below turns the FIFO away.
    fd = ::openat(dir.fd(), std::string(received_mark_name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  platform::fs::File file(fd);
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // One byte more than the id is asked for, so that a longer file shows. The id has 64 digits and
  // 65 bytes are read: an id followed by a newline comes back as 65 bytes and differs, while
  // reading 64 would have accepted it.
  auto bytes = file.read_from_start(expected.size() + 1);
  return bytes && *bytes == expected;
}

bool received_mark_matches(const std::filesystem::path& folder, const CofferId& coffer) {
  auto dir = open_folder(folder);
  return dir && received_mark_matches_in(*dir, coffer);
}

void remove_received_mark(const std::filesystem::path& folder, const CofferId& coffer) {
  auto dir = open_folder(folder);
  if (!dir || !received_mark_matches_in(*dir, coffer)) return;
  if (::unlinkat(dir->fd(), std::string(received_mark_name).c_str(), 0) != 0) {
    LOG_DEBUG(receive_target, "a received folder's mark stays", {{"error", IoError::last_os_error()}});
  }
}

std::expected<std::filesystem::path, DownloadError> prepare_partial_folder(const std::filesystem::path& folder,
                                                                           std::optional<CofferId> coffer) {
  auto dir = open_folder(folder);
  if (!dir) return std::unexpected(DownloadError(DownloadError::Io{folder, dir.error()}));
  // This comes before anything is made, so a folder with a wrong or absent mark is left as it was.
  if (coffer && !received_mark_matches_in(*dir, *coffer)) return std::unexpected(folder_not_there(folder));
  // The mark needs no hiding here: its name begins with ".".
  const std::filesystem::path partial = folder / partial_folder_name;
  const std::string name(partial_folder_name);
  if (is_link_at(dir->fd(), name)) return std::unexpected(partial_is_link());
  // EEXIST lets a later round use the folder again. It also lets a plain file of that name
  // through, which then fails at the here mark below, since nothing can be created beneath a file.
  if (::mkdirat(dir->fd(), name.c_str(), 0777) != 0 && errno != EEXIST) {
    return std::unexpected(DownloadError(DownloadError::Io{partial, IoError::last_os_error()}));
  }
  // A link put there since the first look is caught here; one put there
  // later still cannot be passed: the mark is written beneath, no link followed.
  if (is_link_at(dir->fd(), name)) return std::unexpected(partial_is_link());
  if (auto written = platform::fs::replace_durably_beneath(dir->fd(), name + "/" + std::string(here_mark_name), "");
      !written) {
    return std::unexpected(DownloadError(DownloadError::Io{partial, written.error()}));
  }
  return partial;
}

namespace {

// Empties the opened folder `dir` (read from its start), folders within
// first; links are removed, never followed. The first failure's error.
std::optional<IoError> empty_folder(int dir) {
  // closedir closes the descriptor it was given, so the listing runs on a duplicate and `dir`
  // stays usable for the removals. The names are collected first, so that removing entries cannot
  // disturb the listing.
  const int listed = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (listed < 0) return IoError::last_os_error();
  DIR* stream = ::fdopendir(listed);
  if (!stream) {
    ::close(listed);
    return IoError::last_os_error();
  }
  std::vector<std::string> names;
  while (const struct dirent* entry = ::readdir(stream)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(stream);
  for (const std::string& name : names) {
    // Plain unlink is tried first because it removes files and links alike. EISDIR or EPERM means
    // the name may be a folder; it is then opened, emptied by recursion and removed with
    // AT_REMOVEDIR. A name already gone counts as removed.
    if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR && errno != EPERM) return IoError::last_os_error();
    const int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) return IoError::last_os_error();
    platform::fs::File held(sub);
    if (auto failed = empty_folder(held.fd())) return failed;
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return IoError::last_os_error();
  }
  return std::nullopt;
}

}  // namespace

std::expected<void, DownloadError> remove_partial_folder(const std::filesystem::path& folder) {
  const std::filesystem::path partial = folder / partial_folder_name;
  auto dir = open_folder(folder);
  if (!dir) return std::unexpected(DownloadError(DownloadError::Io{folder, dir.error()}));
  const std::string name(partial_folder_name);
  // Opened for reading, not with O_PATH, because empty_folder has to list it.
  const int fd = ::openat(dir->fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    // A link or a file at its name: only the name goes.
    if ((errno == ELOOP || errno == ENOTDIR) && ::unlinkat(dir->fd(), name.c_str(), 0) == 0) return {};
    return std::unexpected(DownloadError(DownloadError::Io{partial, IoError::last_os_error()}));
  }
  platform::fs::File partial_dir(fd);
  if (auto failed = empty_folder(partial_dir.fd())) {
    return std::unexpected(DownloadError(DownloadError::Io{partial, std::move(*failed)}));
  }
  if (::unlinkat(dir->fd(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return std::unexpected(DownloadError(DownloadError::Io{partial, IoError::last_os_error()}));
  }
  return {};
}

}  // namespace lumbrel_core::download::files
