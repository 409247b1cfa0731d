// Writing a long file that is not read back soon, without filling memory
// with its copy: writeback of each window starts as soon as it is written,
// and windows far enough behind are waited for and dropped from the page
// cache. A long write then keeps reusing the same few pages; fresh pages
// cost far more than the copy into them where memory is handed back to the
// host of a virtual machine when idle.
//
// Everything here is a hint: a file system that cannot do it flushes and
// evicts on its own schedule, and the writer's flush at the end reports any
// write error. Blocks on the disk: call it where blocking is allowed.
// Thread-compatible.
#pragma once

#include <cstdint>

namespace platform::fs {

class WriteBehind {
 public:
  static constexpr std::uint64_t window = 8u << 20;
  // Windows written after one before it is dropped: its writeback has had
  // that long to finish, so the wait is seldom felt.
  static constexpr std::uint64_t lag = 4;

  // The file's bytes [0, end) are written (`end` only grows).
  void wrote(int fd, std::uint64_t end);
  // Drops what is written of the file, once the caller flushed it.
  static void drop_flushed(int fd);
  // Drops the cached bytes [from, to) of a file that is read once and not again.
  static void drop_read(int fd, std::uint64_t from, std::uint64_t to);

 private:
  std::uint64_t started_ = 0;  // writeback started for [0, started_)
  std::uint64_t dropped_ = 0;  // dropped from the cache: [0, dropped_)
};

}  // namespace platform::fs
