// The activity loop of a served coffer: twice a second it turns the serving
// counters into the `ReaderActivity` the window shows (readers, the send rate
// over the last 10 seconds, waiting readers, relay-only readers, giving way,
// declined local-network access) and publishes it, waking receivers only
// when a field changed.
//
// `ActivityTicker` is one tick's work on a given instant (the loop's state is
// its sample queue); `activity_loop` drives it with a 500 ms interval until
// it is aborted. Neither lock (counters, watch) is held with the other, and
// the giving-way query runs with both released.
#pragma once

#include <chrono>
#include <deque>
#include <functional>

#include <asio/awaitable.hpp>

#include "lumbrel-core/transport/quay/activity/counters.hpp"

namespace lumbrel_core::transport::quay::activity {

inline constexpr std::chrono::milliseconds activity_tick{500};
inline constexpr std::chrono::seconds rate_window{10};

using GivingWayQuery = std::function<bool()>;

class ActivityTicker {
 public:
  ActivityTicker(SharedCounters counters, ActivitySender sender, GivingWayQuery giving_way)
      : counters_(std::move(counters)), sender_(std::move(sender)), giving_way_(std::move(giving_way)) {}

  // Computes the activity at `now`, publishes it and answers it.
  ReaderActivity tick(Instant now);

 private:
  struct Sample {
    Instant at;
    std::uint64_t sent;
  };
  SharedCounters counters_;
  ActivitySender sender_;
  GivingWayQuery giving_way_;
  std::deque<Sample> samples_;
};

// Runs until aborted; the first tick is immediate.
asio::awaitable<void> activity_loop(SharedCounters counters, ActivitySender sender, GivingWayQuery giving_way);

}  // namespace lumbrel_core::transport::quay::activity
