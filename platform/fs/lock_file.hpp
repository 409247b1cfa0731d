// Lock files: an exclusive lock on a whole file that never waits.
//
// The lock is an open-file-description lock (F_OFD_SETLK), so it conflicts
// between processes and between separate opens within one process alike,
// and closing some other descriptor of the same file never releases it
// (as it would a classic POSIX record lock). It lasts as long as the
// `LockFile` that holds it, or until the process ends or dies: no stale lock
// outlives its holder.
//
// Thread-compatible: a `LockFile` is a value owned by one holder at a time.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>

#include "platform/error/io_error.hpp"
#include "platform/fs/file.hpp"

namespace platform::fs {

// Holds the exclusive lock on one lock file; dropping it releases the lock.
// Moved, never copied.
class LockFile {
 public:
  LockFile(LockFile&&) noexcept = default;
  LockFile& operator=(LockFile&&) noexcept = default;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile() = default;

  const std::filesystem::path& path() const { return path_; }
  // Closes the file, which releases the lock.
  void release() { file_.close(); }

 private:
  friend std::expected<std::optional<LockFile>, IoError> try_lock_file(const std::filesystem::path&);
  LockFile(File file, std::filesystem::path path) : file_(std::move(file)), path_(std::move(path)) {}

  File file_;
  std::filesystem::path path_;
};

// Opens `path` for writing (created with mode 0600 when missing, never
// truncated or written, a symbolic link at the name not followed) and takes
// an exclusive lock on the whole file without waiting.
// Returns the held lock; nullopt when the lock is held through another
// handle, in this process or another; or the I/O error of the open or the
// lock. The file is closed on every path that does not return it.
std::expected<std::optional<LockFile>, IoError> try_lock_file(const std::filesystem::path& path);

}  // namespace platform::fs
