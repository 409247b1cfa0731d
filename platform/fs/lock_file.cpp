#include "platform/fs/lock_file.hpp"

#include <fcntl.h>

#include <cerrno>

namespace platform::fs {

std::expected<std::optional<LockFile>, IoError> try_lock_file(const std::filesystem::path& path) {
  // 0600: another user able to open the file could take a shared lock on it
  // and keep us from ever taking ours.
  auto file = open_no_follow(path, OpenOptions{.access = Access::Write, .create = Create::IfMissing, .mode = 0600});
  if (!file) return std::unexpected(file.error());

  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // to the end and beyond: the whole file
  int rc;
  do {
    rc = ::fcntl(file->fd(), F_OFD_SETLK, &lock);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return LockFile(std::move(*file), path);
  if (errno == EAGAIN || errno == EACCES) return std::optional<LockFile>();
  return std::unexpected(IoError::last_os_error());
}

}  // namespace platform::fs
