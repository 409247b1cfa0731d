/*
 * Answers whether a lock file is held by opening it read-only and asking the kernel what would
 * block an exclusive lock.
 */
#include "platform/fs/lock_probe.hpp"

#include <fcntl.h>

#include <cerrno>

#include "platform/fs/file.hpp"

namespace platform::fs {

std::expected<bool, error::IoError> lock_file_is_held(const std::filesystem::path& path) {
  auto file = open_no_follow(path, OpenOptions{.access = Access::Read, .create = Create::Never});
  if (!file) {
    if (file.error().kind() == error::IoErrorKind::NotFound) return false;
    return std::unexpected(file.error());
  }
  struct flock query {};
  // A write lock conflicts with shared and exclusive locks alike, so either kind is found.
  query.l_type = F_WRLCK;
  query.l_whence = SEEK_SET;
  query.l_start = 0;
  query.l_len = 0;  // the whole file, as `try_lock_file` takes it
  int rc;
  do {
    rc = ::fcntl(file->fd(), F_OFD_GETLK, &query);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(error::IoError::last_os_error());
  // The kernel sets l_type to F_UNLCK when nothing conflicts, and otherwise describes the
  // conflicting lock in `query`.
  return query.l_type != F_UNLCK;
}

}  // namespace platform::fs
