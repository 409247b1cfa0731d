// Test doubles of the clock, steady clock, disk probe and counter source.
//
// Each is thread-safe, so it can stand in wherever the real one is shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "lumbrel-core/disk/clock.hpp"
#include "lumbrel-core/disk/counters.hpp"
#include "lumbrel-core/disk/disk_probe.hpp"

namespace lumbrel_core::disk::testing {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::uint64_t now_ms = 1'700'000'000'000) : now_(now_ms) {}
  std::uint64_t now_ms() const override;
  void set(std::uint64_t now_ms);

 private:
  mutable std::mutex mutex_;
  std::uint64_t now_;
};

// Time moves only when told to; `sleep` moves it by the duration at once.
class FakeSteadyClock final : public SteadyClock {
 public:
  std::chrono::nanoseconds elapsed() const override;
  void sleep(std::chrono::nanoseconds duration) const override;
  void advance(std::chrono::nanoseconds by);

 private:
  mutable std::mutex mutex_;
  mutable std::chrono::nanoseconds now_{0};
};

// Disks are folders: a path lies on the disk of the longest configured folder
// that contains it. Each operation can be made to fail for one folder.
class FakeDiskProbe final : public DiskProbe {
 public:
  enum class Op { VolumeOf, Available, Total };

  // The disk `text` holds `folder` and everything in it.
  void add_disk(const std::filesystem::path& folder, std::string text, std::uint64_t available,
                std::uint64_t total);
  void set_available(const std::filesystem::path& folder, std::uint64_t available);
  // `op` on any path of the disk of `folder` fails with `errno_value`.
  void fail(const std::filesystem::path& folder, Op op, int errno_value = EIO);

  std::expected<std::string, platform::error::IoError> volume_of(const std::filesystem::path& path) const override;
  std::expected<std::uint64_t, platform::error::IoError> available_bytes(
      const std::filesystem::path& path) const override;
  std::expected<std::uint64_t, platform::error::IoError> total_bytes(
      const std::filesystem::path& path) const override;

 private:
  struct Disk {
    std::string text;
    std::uint64_t available;
    std::uint64_t total;
    std::map<Op, int> failures;
  };
  // The disk that holds `path`, or nullptr; requires `mutex_`.
  const Disk* find(const std::filesystem::path& path) const;
  std::expected<const Disk*, platform::error::IoError> lookup(const std::filesystem::path& path, Op op) const;

  mutable std::mutex mutex_;
  std::map<std::filesystem::path, Disk> disks_;
};

class FakeDiskCounters final : public DiskCounterSource {
 public:
  std::optional<DiskCounts> counters(const DiskId& disk) const override;
  void set(const DiskId& disk, std::optional<DiskCounts> counts);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<DiskId, DiskCounts> counts_;
};

}  // namespace lumbrel_core::disk::testing
