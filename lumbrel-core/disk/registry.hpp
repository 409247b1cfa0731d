// DiskRegistry: hands every user of a disk the same shared `DiskTurns`
// record, so that all disk work of one owner on one disk queues in one place.
//
// Made once per owner (the application's start-up makes one for the whole
// program; the serving side one of its own). Copies are cheap and share one
// map. Records are made on first request and kept for the registry's whole
// life.
//
// Thread-safe: the map is guarded by its own mutex, held only for the search
// and, on a miss, the making of one record; no other lock is taken under it.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>

#include "lumbrel-core/disk/clock.hpp"
#include "lumbrel-core/disk/counters.hpp"
#include "lumbrel-core/disk/disk_id.hpp"
#include "lumbrel-core/disk/disk_turns.hpp"

namespace lumbrel_core::disk {

class DiskRegistry {
 public:
  DiskRegistry(std::shared_ptr<const SteadyClock> steady, std::shared_ptr<const DiskCounterSource> counters);

  const std::shared_ptr<const SteadyClock>& steady() const { return steady_; }
  const std::shared_ptr<const DiskCounterSource>& counters() const { return counters_; }

  // The shared record of `disk`, made on first request.
  std::shared_ptr<DiskTurns> disk_turns_for(const DiskId& disk) const;

 private:
  struct Disks {
    std::mutex mutex;
    std::unordered_map<DiskId, std::shared_ptr<DiskTurns>> map;
  };

  std::shared_ptr<const SteadyClock> steady_;
  std::shared_ptr<const DiskCounterSource> counters_;
  std::shared_ptr<Disks> disks_;
};

// A registry with the system's counter source and an empty map.
DiskRegistry new_disk_registry(std::shared_ptr<const SteadyClock> steady);

}  // namespace lumbrel_core::disk
