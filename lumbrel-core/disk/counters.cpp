/*
 * Gives no totals for any disk; callers must handle `nullopt`.
 */
#include "lumbrel-core/disk/counters.hpp"

namespace lumbrel_core::disk {

std::optional<DiskCounts> SystemDiskCounters::counters(const DiskId&) const { return std::nullopt; }

}  // namespace lumbrel_core::disk
