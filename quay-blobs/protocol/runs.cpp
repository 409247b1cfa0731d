/*
 * Folds range sets into runs by comparing each with the latest run's set.
 */
#include "quay-blobs/protocol/runs.hpp"

namespace quay_blobs::protocol {

std::pair<RangeSetRuns, std::uint64_t> range_set_runs_from_sets(std::span<const ChunkRanges> sets) {
  RangeSetRuns runs;
  std::uint64_t position = 0;
  const ChunkRanges none{};
  const ChunkRanges* previous = &none;
  for (const ChunkRanges& s : sets) {
    // Nonempty A, then A, then B give {0, A}, {2, B} and a count of 3.
    if (!(s == *previous)) {
      runs.push_back({position, s});
      previous = &s;
    }
    ++position;
  }
  return {std::move(runs), position};
}

}  // namespace quay_blobs::protocol
