// DiskTurns: the one record per disk where all disk work of the process on
// that disk meets. The registry makes it on first request and shares it with
// every user of the disk.
//
// This holds what the registry gives a new record: the disk, and the
// registry's steady clock and counter source. The turn queue itself builds
// on these.
#pragma once

#include <memory>

#include "lumbrel-core/disk/clock.hpp"
#include "lumbrel-core/disk/counters.hpp"
#include "lumbrel-core/disk/disk_id.hpp"

namespace lumbrel_core::disk {

class DiskTurns {
 public:
  DiskTurns(DiskId disk, std::shared_ptr<const SteadyClock> steady, std::shared_ptr<const DiskCounterSource> counters)
      : disk_(std::move(disk)), steady_(std::move(steady)), counters_(std::move(counters)) {}
  DiskTurns(const DiskTurns&) = delete;
  DiskTurns& operator=(const DiskTurns&) = delete;

  const DiskId& disk() const { return disk_; }
  const SteadyClock& steady() const { return *steady_; }
  const DiskCounterSource& counters() const { return *counters_; }

 private:
  DiskId disk_;
  std::shared_ptr<const SteadyClock> steady_;
  std::shared_ptr<const DiskCounterSource> counters_;
};

}  // namespace lumbrel_core::disk
