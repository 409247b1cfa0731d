// Range runs in delta form, as a GET request carries them: every run's first
// position becomes its distance from the previous run's, and each range
// set's boundaries become the first boundary followed by the distance of
// each boundary from the one before, so the LEB128 numbers stay short.
//
// Lists of up to two runs and two boundaries stay in place (no allocation),
// which covers the common request. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <span>

#include "platform/bao/small_vec.hpp"

namespace quay_blobs::util {

struct DeltaRun {
  std::uint64_t position_delta = 0;
  platform::bao::SmallVec<std::uint64_t, 2> encoded;
  friend bool operator==(const DeltaRun&, const DeltaRun&) = default;
};
using DeltaRuns = platform::bao::SmallVec<DeltaRun, 2>;

// One run as the conversion reads it: its first position and its range
// set's strictly increasing boundaries.
struct RunView {
  std::uint64_t first;
  std::span<const std::uint64_t> boundaries;
};

// Requires: runs in increasing order of first position.
DeltaRuns delta_runs(std::span<const RunView> runs);

// The same over any list of runs `r` with `r.first` and
// `r.set.boundaries()` (the store protocol's RangeSetRuns). The runs are
// consumed: `runs` is left empty.
template <class Runs>
DeltaRuns delta_runs_from(Runs&& runs) {
  platform::bao::SmallVec<RunView, 2> views;
  for (const auto& r : runs) views.push_back(RunView{r.first, r.set.boundaries()});
  DeltaRuns out = delta_runs(std::span<const RunView>(views.data(), views.size()));
  runs.clear();
  return out;
}

}  // namespace quay_blobs::util
