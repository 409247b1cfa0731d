// Runs of range sets: which ranges are wanted of each item of a sequence (a blob,
// then the children of a hash sequence). A run applies from its first position
// up to the next run's first position; the last run applies to every later one.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "quay-blobs/protocol/types.hpp"

namespace quay_blobs::protocol {

struct RangeSetRun {
  std::uint64_t first = 0;
  ChunkRanges set;
  friend bool operator==(const RangeSetRun&, const RangeSetRun&) = default;
};
using RangeSetRuns = std::vector<RangeSetRun>;

// The runs that describe `sets` (the set wanted at positions 0, 1, 2, ...) and
// the number of positions read. Equal neighbours make one run; an empty set
// before the first run is not recorded.
std::pair<RangeSetRuns, std::uint64_t> range_set_runs_from_sets(std::span<const ChunkRanges> sets);

}  // namespace quay_blobs::protocol
