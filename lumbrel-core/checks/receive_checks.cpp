/*
 * Decides whether a coffer id may be received here, and moves a folder tree to another place. The
 * check questions the store in a fixed order and returns the first reason it finds, so that order
 * settles what the user is told. The move tries a rename and turns to a copy only when the two
 * paths lie on different file systems. The copy walks the tree recursively, and the source is
 * deleted only after the whole copy has succeeded.
 */
#include "lumbrel-core/checks/receive_checks.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "lumbrel-core/download/paths/paths.hpp"

namespace lumbrel_core::checks {

namespace fs = std::filesystem;
using platform::error::IoError;

std::expected<void, ReceiveError> check_not_own_coffer(store::StateStore& store, const CofferId& coffer_id,
                                                       bool from_cli) {
  auto owned = store.get_owned_coffer(coffer_id);
  if (!owned) return std::unexpected(ReceiveError(std::move(owned.error())));
  // Coffers marked for removal still count as own. Both answers are fetched before either is
  // judged, so a failure of this list is reported even when the id was found above.
  auto removing = store.list_removing_owned_coffers();
  if (!removing) return std::unexpected(ReceiveError(std::move(removing.error())));
  if (*owned) return std::unexpected(ReceiveError(ReceiveError::OwnCoffer{(*owned)->name}));
  for (const store::OwnedCoffer& coffer : *removing) {
    if (coffer.coffer_id == coffer_id) return std::unexpected(ReceiveError(ReceiveError::OwnCoffer{coffer.name}));
  }

  auto retired = store.list_retired_coffers();
  if (!retired) return std::unexpected(ReceiveError(std::move(retired.error())));
  if (std::ranges::any_of(*retired, [&](const store::RetiredCoffer& r) { return r.coffer_id == coffer_id; })) {
    return std::unexpected(ReceiveError(ReceiveError::RetiredCoffer{}));
  }

  // Asked before the received coffers, so an id found in both places is refused as Waiting.
  auto waiting = store.list_waiting_links();
  if (!waiting) return std::unexpected(ReceiveError(std::move(waiting.error())));
  if (std::ranges::any_of(*waiting, [&](const store::WaitingLink& w) { return w.coffer_id == coffer_id; })) {
    return std::unexpected(ReceiveError(ReceiveError::Waiting{}));
  }

  auto joined = store.get_joined_coffer(coffer_id);
  if (!joined) return std::unexpected(ReceiveError(std::move(joined.error())));
  // The outer result tells whether the lookup worked, the inner one whether there is a row. No
  // row, or a row of kind Cli, lets the coffer through whichever program asks.
  if (!*joined || (*joined)->kind == store::CofferKind::Cli) return {};
  if (from_cli) return std::unexpected(ReceiveError(ReceiveError::ReceivedByApp{(*joined)->output_dir}));
  return std::unexpected(
      ReceiveError(ReceiveError::AlreadyReceived{download::paths::coffer_display_name((*joined)->name, coffer_id)}));
}

namespace detail {

namespace {

struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

// Copies what the folder `from` holds into the folder `to`, which the copy
// made; the permission bits of `to` become `mode` at the end.
std::expected<void, IoError> copy_contents(const fs::path& from, const fs::path& to, mode_t mode,
                                           const CopyFile& copy_file) {
  // The names are gathered and the folder closed before any recursion, so a deep tree does not
  // hold one open descriptor per level.
  std::vector<std::string> names;
  {
    DIR* dir = ::opendir(from.c_str());
    if (dir == nullptr) return std::unexpected(IoError::last_os_error());
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call and saved before closedir can change it.
    errno = 0;
    while (const dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
      errno = 0;
    }
    const int err = errno;
    ::closedir(dir);
    if (err != 0) return std::unexpected(IoError::from_errno(err));
  }
  for (const std::string& name : names) {
    const fs::path src = from / name;
    const fs::path dst = to / name;
    struct stat st {};
    if (::lstat(src.c_str(), &st) != 0) return std::unexpected(IoError::last_os_error());
    if (S_ISDIR(st.st_mode)) {
      // Made writable for the owner whatever the source's mode is: a source folder of mode 0500
      // copied with that mode at once would refuse its own entries to an ordinary user.
      if (::mkdir(dst.c_str(), 0700) != 0) return std::unexpected(IoError::last_os_error());
      if (auto r = copy_contents(src, dst, st.st_mode, copy_file); !r) return r;
    } else if (S_ISREG(st.st_mode)) {
      if (auto r = copy_file(src, dst); !r) return r;
    } else if (S_ISLNK(st.st_mode)) {
      // readlink adds no terminator and returns the length. For a link to "a.txt" the buffer is 6
      // bytes, 5 come back, and the string is cut to 5. The text is copied as it stands, so a
      // relative link stays relative.
      std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
      const ssize_t n = ::readlink(src.c_str(), target.data(), target.size());
      if (n < 0) return std::unexpected(IoError::last_os_error());
      target.resize(static_cast<std::size_t>(n));
      if (::symlink(target.c_str(), dst.c_str()) != 0) return std::unexpected(IoError::last_os_error());
    }
    // Sockets, pipes and devices hold no data to carry over.
  }
  // Comes last because the final mode may forbid writing. The mask drops the file type bits that
  // lstat reports: 040750 becomes 0750.
  if (::chmod(to.c_str(), mode & 07777) != 0) return std::unexpected(IoError::last_os_error());
  return {};
}

// Removes a tree without following links; the first failure is kept, the
// rest of the tree is still tried.
std::expected<void, IoError> remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  return {};
}

}  // namespace

std::expected<void, IoError> copy_regular_file(const fs::path& from, const fs::path& to) {
  // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link, so a link's
  // target is not copied in its place.
  FdGuard in{::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (in.fd < 0) return std::unexpected(IoError::last_os_error());
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return std::unexpected(IoError::last_os_error());
  FdGuard out{::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 07777)};
  if (out.fd < 0) return std::unexpected(IoError::last_os_error());
  for (;;) {
    // Null offsets make the kernel use and advance both descriptors' own positions. A call may
    // copy less than asked, so the loop runs until one returns 0 at the end of the file.
    const ssize_t n = ::copy_file_range(in.fd, nullptr, out.fd, nullptr, 1 << 30, 0);
    if (n == 0) break;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    // Only errors that mean the call does not work for this pair lead to the fallback; others,
    // such as ENOSPC, end the copy. Since the positions have advanced, the fallback carries on
    // where the kernel stopped.
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
      return std::unexpected(IoError::last_os_error());
    }
    // The kernel cannot copy between these two: plain reads and writes.
    char buffer[1 << 16];
    for (;;) {
      const ssize_t got = ::read(in.fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return std::unexpected(IoError::last_os_error());
      if (got == 0) break;
      // A write may take only part of the buffer: with 65536 bytes read and 40000 written, the
      // next round writes the remaining 25536 from offset 40000.
      for (ssize_t done = 0; done < got;) {
        const ssize_t put = ::write(out.fd, buffer + done, static_cast<std::size_t>(got - done));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return std::unexpected(IoError::last_os_error());
        done += put;
      }
    }
    break;
  }
  // The copy keeps the file's last-write time, so a received file's stamp
  // still matches after a move across disks and nothing is fetched again.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  // Must follow the last write, which would otherwise set a new modification time.
  if (::futimens(out.fd, times) != 0) return std::unexpected(IoError::last_os_error());
  // Closed by hand because an error in storing the data may show up only here, and the caller
  // deletes the source on success. The guard's descriptor is then set to -1 on both paths so that
  // it is not closed twice.
  if (::close(out.fd) != 0) {
    out.fd = -1;
    return std::unexpected(IoError::last_os_error());
  }
  out.fd = -1;
  return {};
}

std::expected<FolderMoved, IoError> move_folder_by_copy(const fs::path& from, const fs::path& to,
                                                        const CopyFile& copy_file) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a folder is refused with ENOTDIR.
  if (::lstat(from.c_str(), &st) != 0) return std::unexpected(IoError::last_os_error());
  if (!S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(ENOTDIR));
  // Made exclusively: if something is already at `to` the copy fails before
  // it touches anything, and the clean-up below removes only our own tree.
  if (::mkdir(to.c_str(), 0700) != 0) return std::unexpected(IoError::last_os_error());
  auto copied = copy_contents(from, to, st.st_mode, copy_file);
  if (!copied) {
    struct stat made {};
    if (::lstat(to.c_str(), &made) == 0 && S_ISDIR(made.st_mode)) (void)remove_tree(to);
    return std::unexpected(std::move(copied.error()));
  }
  FolderMoved moved;
  // From here on the data is complete at the new place, so a failed removal is handed back inside
  // a successful result, not as an error.
  if (auto removed = remove_tree(from); !removed) moved.source_left = std::move(removed.error());
  return moved;
}

}  // namespace detail

std::expected<FolderMoved, IoError> move_folder(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return FolderMoved{};
  // EXDEV is the one failure that means a rename cannot work between these places; any other is
  // returned with nothing copied.
  if (errno != EXDEV) return std::unexpected(IoError::last_os_error());
  return detail::move_folder_by_copy(from, to, detail::copy_regular_file);
}

}  // namespace lumbrel_core::checks
