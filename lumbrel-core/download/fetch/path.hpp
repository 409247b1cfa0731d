// The direct-path check: every 4 MiB received it compares what came over
// direct paths with what came over relays since the last check, reports a
// change, and asks for a new connection once relays have carried most for
// longer than the receiver's patience (60 s, doubling per reconnection up to
// 30 minutes, back to 60 s once direct paths lead).
//
// Called from one task at a time (the fetch phase's), synchronously: its
// events go through `emit_now`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "lumbrel-core/download/events/sink.hpp"
#include "lumbrel-core/download/fetch_decision/fetch_decision.hpp"
#include "platform/runtime/time.hpp"

namespace lumbrel_core::download::fetch {

using fetch_decision::Nanos;
using platform::runtime::Instant;

inline constexpr std::uint64_t small_file_limit = 4'194'304;
inline constexpr std::uint64_t path_check_every = 4'194'304;
inline constexpr Nanos first_patience = std::chrono::seconds(60);
inline constexpr Nanos most_patience = std::chrono::seconds(1800);

// Kept by the receive loop across rounds.
struct PathCheck {
  Nanos patience = first_patience;
  std::optional<Instant> relay_since;
  std::uint8_t reported_path_kind = 0;
};

// The connection's received bytes by kind of path, as `owner_path_totals` gives them.
struct Totals {
  std::uint64_t direct = 0;
  std::uint64_t relay = 0;
  std::uint64_t other = 0;
};

// Where the check reads the connection: its totals, its path kind byte.
struct PathSource {
  std::function<Totals()> totals;
  std::function<std::uint8_t()> path_kind;
};

// One round's state of the check.
struct PathTally {
  PathCheck& check;
  std::uint64_t last_direct = 0;
  std::uint64_t last_relay = 0;
  std::uint64_t last_third = 0;
  std::uint64_t bytes_since_check = 0;
  bool mostly_relay = false;
};

enum class PathAnswer { GoOn, Stop, Reconnect };

// Runs the check with the connection's totals and path kind byte now. With
// `pacer` (relay pacing on) it announces the pacing once per relay stretch.
PathAnswer check_receiving_path(PathTally& tally, const PathSource& source, fetch_decision::RelayPacer* pacer,
                                events::DownloadEvents& events, Instant now);

// Counts `delta` received bytes and runs the check each time 4 MiB have come.
PathAnswer count_for_path_check(PathTally& tally, std::uint64_t delta, const PathSource& source,
                                fetch_decision::RelayPacer* pacer, events::DownloadEvents& events, Instant now);

// After a reconnection asked for by the check: the relay stretch ends and
// the patience doubles, up to 30 minutes.
void patience_ran_out(PathCheck& check);

}  // namespace lumbrel_core::download::fetch
