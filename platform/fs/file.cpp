/*
 * Owns a file descriptor and does whole reads and writes on it, repeating calls that a signal
 * interrupted. Reads and writes name their offset, so the descriptor's own position is neither
 * used nor moved. open_no_follow hands the new descriptor to a File before checking it, so a
 * refused file is closed on return.
 */
#include "platform/fs/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform::fs {

File& File::operator=(File&& other) noexcept {
  // Without this test, a self-move would close the descriptor and lose it.
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

void File::close() {
  if (fd_ >= 0) {
    // The descriptor is gone whatever close says, so EINTR is not retried.
    ::close(fd_);
    // Keeps a later close or the destructor from closing a number the system may have given out
    // again.
    fd_ = -1;
  }
}

std::expected<void, IoError> File::write_all_at(std::string_view bytes, std::uint64_t offset) const {
  // pwrite may take only part: if it takes 4 of 10 bytes at offset 100, the next turn writes 6 at
  // 104. After an error, the bytes already written stay.
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    // Without this, a write that makes no progress would loop forever.
    if (n == 0) {
      return std::unexpected(IoError(platform::error::IoErrorKind::Other, "failed to write whole buffer"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

std::expected<void, IoError> File::set_len(std::uint64_t length) const {
  while (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::last_os_error());
  }
  return {};
}

std::expected<void, IoError> File::sync_all() const {
  while (::fsync(fd_) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::last_os_error());
  }
  return {};
}

std::expected<std::string, IoError> File::read_from_start(std::size_t limit) const {
  std::string out;
  char buf[4096];
  while (out.size() < limit) {
    // With a limit of 5000, a longer file is read as at most 4096 bytes and then 904.
    const std::size_t want = std::min(sizeof buf, limit - out.size());
    const ssize_t n = ::pread(fd_, buf, want, static_cast<off_t>(out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<File, IoError> open_no_follow(const std::filesystem::path& path, const OpenOptions& options) {
  int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  switch (options.access) {
    case Access::Read: flags |= O_RDONLY; break;
    case Access::Write: flags |= O_WRONLY; break;
    case Access::ReadWrite: flags |= O_RDWR; break;
  }
  switch (options.create) {
    case Create::Never: break;
    case Create::IfMissing: flags |= O_CREAT; break;
    case Create::New: flags |= O_CREAT | O_EXCL; break;
  }
  if (options.truncate) flags |= O_TRUNC;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, options.mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  File file(fd);
  struct stat st {};
  // Asks about the open descriptor, not the path, so the answer holds for the very file opened
  // even if the name has changed since.
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last_os_error());
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(IoError(platform::error::IoErrorKind::InvalidInput, "not a regular file"));
  }
  return file;
}

}  // namespace platform::fs
