#include "platform/fs/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/fs/file.hpp"

namespace platform::fs {

namespace {

using platform::error::IoError;

int open_retrying(int dirfd, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dirfd, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::unexpected<IoError> last_error() { return std::unexpected(IoError::last_os_error()); }

}  // namespace

int open_beneath(int dirfd, const std::string& rel, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
  // openat2 refuses a mode without O_CREAT; creating callers use the
  // ordinary default and let the umask apply.
  if ((flags & O_CREAT) != 0) how.mode = 0666;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);

  // Without openat2 (an old kernel, a filter): one folder at a time.
  File cur;
  int at = dirfd;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = rel.find('/', start);
    const std::string comp = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (slash == std::string::npos) return open_retrying(at, comp.c_str(), flags | O_NOFOLLOW, 0666);
    const int next = open_retrying(at, comp.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
    if (next < 0) return -1;
    cur = File(next);
    at = cur.fd();
    start = slash + 1;
  }
}

std::expected<void, IoError> replace_durably_beneath(int dirfd, const std::string& rel, std::string_view bytes) {
  const std::size_t slash = rel.rfind('/');
  const std::string leaf = slash == std::string::npos ? rel : rel.substr(slash + 1);
  const std::string temp = leaf + ".new";

  // The folder holding the file, opened beneath too and for reading, so it
  // can be flushed after the rename whatever kind of descriptor `dirfd` is.
  const int parent_fd = open_beneath(dirfd, slash == std::string::npos ? "." : rel.substr(0, slash),
                                     O_RDONLY | O_DIRECTORY);
  if (parent_fd < 0) return last_error();
  const File parent(parent_fd);
  const int at = parent.fd();

  if (::unlinkat(at, temp.c_str(), 0) != 0 && errno != ENOENT) return last_error();
  const int fd = open_retrying(at, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (fd < 0) return last_error();
  File file(fd);
  auto written = file.write_all_at(bytes, 0);
  if (written) written = file.sync_all();
  if (!written) {
    // A half temporary file is of no use; removing it gives its room back
    // on a full disk.
    ::unlinkat(at, temp.c_str(), 0);
    return std::unexpected(written.error());
  }
  file.close();

  if (::renameat(at, temp.c_str(), at, leaf.c_str()) != 0) return last_error();
  while (::fsync(at) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

}  // namespace platform::fs
