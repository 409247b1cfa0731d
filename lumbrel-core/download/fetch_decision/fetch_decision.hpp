// Pacing what comes through relays: a token bucket (`RelayPacer`) charged
// with the bytes a connection received over relay paths; while it is in
// debt every running fetch of a fetch queue holds still until one shared
// instant, so the receiver keeps to its relay limit.
//
// `FetchShared` is the state a fetch queue shares with its running fetches:
// counters are atomics, the pause instant and the pacer sit under a mutex
// each, never held together. `RelayPacer` itself is a plain value, touched
// under that mutex or by its single owner.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/runtime/time.hpp"

namespace lumbrel_core::download::fetch_decision {

using platform::runtime::Instant;
using Nanos = std::chrono::nanoseconds;
// The monotonic time as fetching sees it; tests put their own clock here.
using NowFn = std::function<Instant()>;

struct RelayPacer {
  std::optional<Instant> last;  // absent: pacing is off
  double rate = 1.0;            // bytes per second through relays, at least 1
  double tokens = 0.0;          // negative while in debt
  std::uint64_t relay_total = 0;
  std::uint8_t announced = 0;
};

// The pacer of a round whose relay limit is `limit_bits` bits per second
// (none: off), its bucket half full.
RelayPacer make_relay_pacer(std::optional<std::uint64_t> limit_bits, std::uint64_t relay_total, Instant now);

// Charges the bucket with the relay bytes since the last charge and answers
// how long to hold still (zero when not in debt).
Nanos relay_pacer_take(RelayPacer& pacer, std::uint64_t relay_total, Instant now);

inline constexpr std::uint64_t no_decision = std::numeric_limits<std::uint64_t>::max();

struct FetchShared {
  explicit FetchShared(NowFn clock = [] { return platform::runtime::Clock::now(); })
      : now(std::move(clock)), started(now()) {}

  NowFn now;
  Instant started;
  std::atomic<std::uint64_t> bytes_since_step{0};
  std::atomic<std::uint64_t> step_bytes{0};
  std::atomic<std::uint64_t> last_decision_ms{no_decision};
  std::atomic<bool> stop{false};

  std::mutex pause_mutex;
  std::optional<Instant> pause_until;  // guarded by pause_mutex
  std::mutex pacer_mutex;
  std::optional<RelayPacer> pacer;  // guarded by pacer_mutex
};

// Takes a pacing decision with the shared pacer and publishes it as the
// shared pause instant (absent when there is nothing to wait for). Without
// a pacer nothing changes.
void decide_relay_pause(FetchShared& shared, std::uint64_t relay_total);

// One fetch of a queue: what it reported last, and where the connection's
// relay byte total is read.
struct FetchProgress {
  std::uint64_t last_seen = 0;
  std::shared_ptr<FetchShared> shared;
  std::function<std::uint64_t()> relay_total;
};

// The progress callback of a queue's fetch, given the bytes of the blob
// received so far: none means stop now, else how long to wait (zero: go on).
std::optional<Nanos> fetch_progress_closure(FetchProgress& progress, std::uint64_t received);

}  // namespace lumbrel_core::download::fetch_decision
