/*
 * Finds a disk's record in the shared map or, on a miss, makes one with the registry's own clock
 * and counter source.
 */
#include "lumbrel-core/disk/registry.hpp"

namespace lumbrel_core::disk {

DiskRegistry::DiskRegistry(std::shared_ptr<const SteadyClock> steady,
                           std::shared_ptr<const DiskCounterSource> counters)
    : steady_(std::move(steady)), counters_(std::move(counters)), disks_(std::make_shared<Disks>()) {}

std::shared_ptr<DiskTurns> DiskRegistry::disk_turns_for(const DiskId& disk) const {
  // Held from the search to the insert, so two racing misses cannot each make a record for one
  // disk.
  std::lock_guard lock(disks_->mutex);
  if (auto it = disks_->map.find(disk); it != disks_->map.end()) return it->second;
  auto turns = std::make_shared<DiskTurns>(disk, steady_, counters_);
  disks_->map.emplace(disk, turns);
  return turns;
}

DiskRegistry new_disk_registry(std::shared_ptr<const SteadyClock> steady) {
  return DiskRegistry(std::move(steady), std::make_shared<SystemDiskCounters>());
}

}  // namespace lumbrel_core::disk
