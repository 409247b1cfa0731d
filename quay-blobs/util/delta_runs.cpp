/*
 * Turns absolute run positions and boundaries into distances from their predecessors, starting
 * again from zero for each run's boundaries: boundaries 5, 9, 20 are encoded as 5, 4, 11.
 */
#include "quay-blobs/util/delta_runs.hpp"

#include <cassert>

namespace quay_blobs::util {

DeltaRuns delta_runs(std::span<const RunView> runs) {
  DeltaRuns out;
  std::uint64_t previous = 0;
  for (const RunView& run : runs) {
    // Equal positions pass and give a delta of 0; a smaller one would wrap the unsigned
    // subtraction.
    assert(run.first >= previous);
    DeltaRun d;
    d.position_delta = run.first - previous;
    previous = run.first;
    std::uint64_t before = 0;
    for (std::uint64_t b : run.boundaries) {
      d.encoded.push_back(b - before);
      before = b;
    }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace quay_blobs::util
