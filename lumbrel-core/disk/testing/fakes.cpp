/*
 * Gives tests clocks, disks and counters that answer from memory with whatever the test has set.
 * Public methods hold the object's own mutex for the whole call, while `find` and `lookup` expect
 * it held already, because locking it again would deadlock. A probe query goes through `lookup`,
 * which finds the disk and then any failure set for that operation, and copies its answer out
 * before the lock ends.
 */
#include "lumbrel-core/disk/testing/fakes.hpp"

#include <cerrno>

namespace lumbrel_core::disk::testing {

using platform::error::IoError;

std::uint64_t FakeClock::now_ms() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void FakeClock::set(std::uint64_t now_ms) {
  std::lock_guard lock(mutex_);
  now_ = now_ms;
}

std::chrono::nanoseconds FakeSteadyClock::elapsed() const {
  std::lock_guard lock(mutex_);
  return now_;
}

// Returns at once: the duration is added to the reading, so code that rests for seconds takes no
// real time in a test.
void FakeSteadyClock::sleep(std::chrono::nanoseconds duration) const {
  std::lock_guard lock(mutex_);
  now_ += duration;
}

void FakeSteadyClock::advance(std::chrono::nanoseconds by) { sleep(by); }

void FakeDiskProbe::add_disk(const std::filesystem::path& folder, std::string text, std::uint64_t available,
                             std::uint64_t total) {
  std::lock_guard lock(mutex_);
  // Adding the same folder again replaces the whole disk, including the failures set on it.
  disks_[folder.lexically_normal()] = Disk{std::move(text), available, total, {}};
}

void FakeDiskProbe::set_available(const std::filesystem::path& folder, std::uint64_t available) {
  std::lock_guard lock(mutex_);
  // `at` throws std::out_of_range for a folder that was not added.
  disks_.at(folder.lexically_normal()).available = available;
}

void FakeDiskProbe::fail(const std::filesystem::path& folder, Op op, int errno_value) {
  std::lock_guard lock(mutex_);
  disks_.at(folder.lexically_normal()).failures[op] = errno_value;
}

const FakeDiskProbe::Disk* FakeDiskProbe::find(const std::filesystem::path& path) const {
  const Disk* best = nullptr;
  std::size_t best_len = 0;
  const std::filesystem::path p = path.lexically_normal();
  for (const auto& [folder, disk] : disks_) {
    // Compares whole path components, so "/a" contains "/a/x" but not "/ab".
    auto [fi, pi] = std::mismatch(folder.begin(), folder.end(), p.begin(), p.end());
    // A trailing empty component ("/a/") counts as the folder itself.
    const bool contains = fi == folder.end() || (std::next(fi) == folder.end() && fi->empty());
    const auto len = static_cast<std::size_t>(std::distance(folder.begin(), folder.end()));
    // More components win: with "/" and "/a" added, "/a/x" matches both with lengths 1 and 2 and
    // lies on "/a".
    if (contains && (best == nullptr || len > best_len)) {
      best = &disk;
      best_len = len;
    }
  }
  return best;
}

std::expected<const FakeDiskProbe::Disk*, IoError> FakeDiskProbe::lookup(const std::filesystem::path& path,
                                                                         Op op) const {
  const Disk* disk = find(path);
  // A path on no disk fails with ENOENT whatever the operation.
  if (disk == nullptr) return std::unexpected(IoError::from_errno(ENOENT));
  if (auto it = disk->failures.find(op); it != disk->failures.end()) {
    return std::unexpected(IoError::from_errno(it->second));
  }
  return disk;
}

std::expected<std::string, IoError> FakeDiskProbe::volume_of(const std::filesystem::path& path) const {
  std::lock_guard lock(mutex_);
  auto d = lookup(path, Op::VolumeOf);
  if (!d) return std::unexpected(std::move(d.error()));
  return (*d)->text;
}

std::expected<std::uint64_t, IoError> FakeDiskProbe::available_bytes(const std::filesystem::path& path) const {
  std::lock_guard lock(mutex_);
  auto d = lookup(path, Op::Available);
  if (!d) return std::unexpected(std::move(d.error()));
  return (*d)->available;
}

std::expected<std::uint64_t, IoError> FakeDiskProbe::total_bytes(const std::filesystem::path& path) const {
  std::lock_guard lock(mutex_);
  auto d = lookup(path, Op::Total);
  if (!d) return std::unexpected(std::move(d.error()));
  return (*d)->total;
}

std::optional<DiskCounts> FakeDiskCounters::counters(const DiskId& disk) const {
  std::lock_guard lock(mutex_);
  if (auto it = counts_.find(disk); it != counts_.end()) return it->second;
  return std::nullopt;
}

void FakeDiskCounters::set(const DiskId& disk, std::optional<DiskCounts> counts) {
  std::lock_guard lock(mutex_);
  if (counts) {
    counts_[disk] = *counts;
  } else {
    // Without an entry `counters` returns nullopt, which callers see as a disk with no reading.
    counts_.erase(disk);
  }
}

}  // namespace lumbrel_core::disk::testing
