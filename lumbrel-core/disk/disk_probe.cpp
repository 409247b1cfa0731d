/*
 * Finds the disk that holds a path and its sizes through stat and statvfs. Each query first climbs
 * to an ancestor that answers and then asks the system about that one. Nothing is kept between
 * calls, so an ancestor that vanishes after the climb shows up as the error of the second call.
 */
#include "lumbrel-core/disk/disk_probe.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <limits>

namespace lumbrel_core::disk {

using platform::error::IoError;

namespace {

bool answers(const std::filesystem::path& path) {
  struct stat st {};
  // Any failure counts as no answer, not just a missing path. A dangling link fails too, since
  // stat follows links.
  return ::stat(path.c_str(), &st) == 0;
}

std::expected<struct statvfs, IoError> statvfs_of(const std::filesystem::path& path) {
  const std::filesystem::path at = nearest_existing_ancestor(path);
  struct statvfs vfs {};
  if (::statvfs(at.c_str(), &vfs) != 0) return std::unexpected(IoError::last_os_error());
  return vfs;
}

std::uint64_t fragment_size(const struct statvfs& vfs) {
  // Block counts in statvfs are in units of `f_frsize`; the block size stands in when that field
  // is zero.
  return vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
}

}  // namespace

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

std::filesystem::path nearest_existing_ancestor(const std::filesystem::path& path) {
  std::filesystem::path cur = path;
  while (!cur.empty()) {
    if (answers(cur)) return cur;
    // The parent of "/" is "/" itself, which the check below catches. A relative path such as
    // "a/b" goes to "a" and then to the empty path, which ends the loop.
    std::filesystem::path parent = cur.parent_path();
    if (parent == cur) break;  // a root has no parent
    cur = std::move(parent);
  }
  // With the original path handed back, the caller's own system call fails and supplies the error
  // to report.
  return path;
}

std::expected<std::string, IoError> SystemDisks::volume_of(const std::filesystem::path& path) const {
  const std::filesystem::path at = nearest_existing_ancestor(path);
  struct stat st {};
  if (::stat(at.c_str(), &st) != 0) return std::unexpected(IoError::last_os_error());
  return "dev:" + std::to_string(static_cast<std::uint64_t>(st.st_dev));
}

std::expected<std::uint64_t, IoError> SystemDisks::available_bytes(const std::filesystem::path& path) const {
  auto vfs = statvfs_of(path);
  if (!vfs) return std::unexpected(std::move(vfs.error()));
  // `f_bavail` leaves out the blocks reserved for privileged users, which `f_bfree` would include.
  return saturating_mul(vfs->f_bavail, fragment_size(*vfs));
}

std::expected<std::uint64_t, IoError> SystemDisks::total_bytes(const std::filesystem::path& path) const {
  auto vfs = statvfs_of(path);
  if (!vfs) return std::unexpected(std::move(vfs.error()));
  return saturating_mul(vfs->f_blocks, fragment_size(*vfs));
}

}  // namespace lumbrel_core::disk
