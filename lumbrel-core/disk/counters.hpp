// Kernel disk counters: running totals of one disk, where the platform
// offers them. Disk turns take their differences over a turn to see whether
// someone else is using the disk too.
//
// This build reads none: `SystemDiskCounters` answers none for every disk,
// so the pacing of disk work runs its no-counters decision. The counters
// decision is driven by disk/testing's fake source.
//
// Shared and called from any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "lumbrel-core/disk/disk_id.hpp"

namespace lumbrel_core::disk {

// Running totals of one disk: operations completed, a first and a second
// byte total.
struct DiskCounts {
  std::uint64_t ops = 0;
  std::uint64_t bytes_a = 0;
  std::uint64_t bytes_b = 0;
  friend bool operator==(const DiskCounts&, const DiskCounts&) = default;
};

class DiskCounterSource {
 public:
  virtual ~DiskCounterSource() = default;
  virtual std::optional<DiskCounts> counters(const DiskId& disk) const = 0;
};

class SystemDiskCounters final : public DiskCounterSource {
 public:
  std::optional<DiskCounts> counters(const DiskId& disk) const override;
};

}  // namespace lumbrel_core::disk
