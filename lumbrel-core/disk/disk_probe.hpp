// DiskProbe: which disk (volume) holds a path, and that disk's free and
// total bytes. The space ledger and the pacing of disk work ask through this
// interface only, so tests can drive them with disk/testing's fake.
//
// On Linux (`SystemDisks`) a disk is named "dev:" followed by the device
// number (`st_dev`) of the path's nearest existing ancestor; its figures come
// from statvfs of that ancestor. A path that does not exist yet (a download
// folder to be made) thus names the disk it would be made on.
//
// Shared and called from any thread; `SystemDisks` holds no state.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "platform/error/io_error.hpp"

namespace lumbrel_core::disk {

class DiskProbe {
 public:
  virtual ~DiskProbe() = default;
  // The text form of the disk that holds `path` (what the ledger stores).
  virtual std::expected<std::string, platform::error::IoError> volume_of(const std::filesystem::path& path) const = 0;
  // The bytes that the calling user may still write there (quotas applied).
  virtual std::expected<std::uint64_t, platform::error::IoError> available_bytes(
      const std::filesystem::path& path) const = 0;
  // The size of the disk.
  virtual std::expected<std::uint64_t, platform::error::IoError> total_bytes(
      const std::filesystem::path& path) const = 0;
};

class SystemDisks final : public DiskProbe {
 public:
  std::expected<std::string, platform::error::IoError> volume_of(const std::filesystem::path& path) const override;
  std::expected<std::uint64_t, platform::error::IoError> available_bytes(
      const std::filesystem::path& path) const override;
  std::expected<std::uint64_t, platform::error::IoError> total_bytes(
      const std::filesystem::path& path) const override;
};

// The path itself when the file system answers for it (links followed), else
// its nearest ancestor that does, else the path itself.
std::filesystem::path nearest_existing_ancestor(const std::filesystem::path& path);

// a × b, or the largest u64 when the product does not fit.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b);
// a + b, or the largest u64 when the sum does not fit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

}  // namespace lumbrel_core::disk
