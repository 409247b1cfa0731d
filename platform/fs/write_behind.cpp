/*
 * Keeps two offsets that only move forward: wrote() starts writeback up to the last whole window,
 * then waits for and evicts what lies lag windows behind it.
 */
#include "platform/fs/write_behind.hpp"

#include <fcntl.h>

namespace platform::fs {

void WriteBehind::wrote(int fd, std::uint64_t end) {
  // Rounds down to a window: an end of 20 MiB gives 16 MiB and leaves the rest to a later call.
  const std::uint64_t whole = end / window * window;
  if (whole > started_) {
    (void)::sync_file_range(fd, static_cast<off_t>(started_), static_cast<off_t>(whole - started_),
                            SYNC_FILE_RANGE_WRITE);
    started_ = whole;
  }
  // Keeps the unsigned subtraction below from wrapping.
  if (started_ < lag * window) return;
  const std::uint64_t behind = started_ - lag * window;
  if (behind <= dropped_) return;
  // Pages still dirty or under writeback would stay: wait for them first.
  (void)::sync_file_range(fd, static_cast<off_t>(dropped_), static_cast<off_t>(behind - dropped_),
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  (void)::posix_fadvise(fd, static_cast<off_t>(dropped_), static_cast<off_t>(behind - dropped_), POSIX_FADV_DONTNEED);
  dropped_ = behind;
}

// A length of 0 reaches to the end of the file.
void WriteBehind::drop_flushed(int fd) { (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED); }

void WriteBehind::drop_read(int fd, std::uint64_t from, std::uint64_t to) {
  if (to > from) {
    (void)::posix_fadvise(fd, static_cast<off_t>(from), static_cast<off_t>(to - from), POSIX_FADV_DONTNEED);
  }
}

}  // namespace platform::fs
