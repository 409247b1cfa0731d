// An open regular file, opened without following a symbolic link at its name.
//
// `open_no_follow` is for files whose name someone else could have planted
// a link at (lock files, marks in users' folders): a link at the final name
// is an error (ELOOP), the open never blocks on a FIFO, and anything that is
// not a regular file is refused. Links in the folders above are followed.
//
// `File` owns its descriptor (closed on drop); moved, never copied.
// Thread-compatible.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error/io_error.hpp"

namespace platform::fs {

using platform::error::IoError;

class File {
 public:
  File() = default;
  // Takes ownership of `fd`.
  explicit File(int fd) : fd_(fd) {}
  ~File() { close(); }
  File(File&& other) noexcept : fd_(other.release()) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void close();

  // Writes all of `bytes` at `offset`.
  std::expected<void, IoError> write_all_at(std::string_view bytes, std::uint64_t offset) const;
  // Cuts or extends the file to `length` bytes.
  std::expected<void, IoError> set_len(std::uint64_t length) const;
  // Flushes data and metadata to the disk.
  std::expected<void, IoError> sync_all() const;
  // Reads from offset 0 to the end, or the first `limit` bytes when the file is longer.
  std::expected<std::string, IoError> read_from_start(std::size_t limit) const;

 private:
  int fd_ = -1;
};

enum class Access { Read, Write, ReadWrite };
enum class Create {
  Never,      // the file must exist
  IfMissing,  // create it when missing
  New,        // create it; fail when something is at the name already
};

struct OpenOptions {
  Access access = Access::Read;
  Create create = Create::Never;
  bool truncate = false;
  // For a file that is created (the umask applies).
  mode_t mode = 0666;
};

std::expected<File, IoError> open_no_follow(const std::filesystem::path& path, const OpenOptions& options);

}  // namespace platform::fs
