// A file as last seen, the same on the sending and the receiving side: its
// size, its modification time, and the inode change time and inode number,
// which every change to the file moves or replaces, also one that puts back
// its size and modification time (`cp -p`, `touch -r`, a restore).
//
// Times are nanoseconds since the epoch, 0 before it, and at most what the
// database holds (the largest signed 64-bit count, in the year 2262): a file
// dated later is stamped at that limit.
#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace lumbrel_core::base {

// The latest time a stamp holds.
inline constexpr std::uint64_t latest_stamp_ns = 9'223'372'036'854'775'807ULL;

struct FileStamp {
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;
  std::uint64_t ctime_ns = 0;  // 0 in stamps recorded before it was kept
  std::uint64_t inode = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// Nanoseconds since the epoch of `t`, as a stamp holds them.
std::uint64_t stamp_nanos(const struct timespec& t);

// The stamp of what `lstat`, `stat` or `fstatat` found.
FileStamp file_stamp_of(const struct stat& st);

// Whether `recorded` still describes a file now stamped `now`. A stamp
// recorded before the change time was kept (ctime 0) compares size and
// modification time alone.
bool stamp_still_matches(const FileStamp& recorded, const FileStamp& now);

}  // namespace lumbrel_core::base
