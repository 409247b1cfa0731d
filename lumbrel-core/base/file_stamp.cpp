/*
 * Turns what the system reports about a file into a stamp, and compares a recorded stamp with a
 * fresh one.
 */
#include "lumbrel-core/base/file_stamp.hpp"

namespace lumbrel_core::base {

std::uint64_t stamp_nanos(const struct timespec& t) {
  if (t.tv_sec < 0) return 0;
  const auto secs = static_cast<std::uint64_t>(t.tv_sec);
  const auto nanos = static_cast<std::uint64_t>(t.tv_nsec);
  // Dividing first keeps the product from overflowing: with 854'775'808 ns the quotient is
  // 9'223'372'035, so 9'223'372'036 s is already past the limit and gets clamped.
  return secs > (latest_stamp_ns - nanos) / 1'000'000'000 ? latest_stamp_ns : secs * 1'000'000'000 + nanos;
}

FileStamp file_stamp_of(const struct stat& st) {
  FileStamp stamp;
  stamp.size = st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
  stamp.mtime_ns = stamp_nanos(st.st_mtim);
  stamp.ctime_ns = stamp_nanos(st.st_ctim);
  stamp.inode = static_cast<std::uint64_t>(st.st_ino);
  return stamp;
}

bool stamp_still_matches(const FileStamp& recorded, const FileStamp& now) {
  if (recorded.size != now.size || recorded.mtime_ns != now.mtime_ns) return false;
  return recorded.ctime_ns == 0 || (recorded.ctime_ns == now.ctime_ns && recorded.inode == now.inode);
}

}  // namespace lumbrel_core::base
