// Taking, returning and accounting disk turns on a `DiskTurns` record.
//
// Foreground tickets go before Background ones, but a Background ticket
// waits behind at most three Foreground turns in a row. A grant whose holder
// has been idle for 50 ms may be taken over by the next due ticket. After a
// turn with a report the disk rests as its `DiskShare` says.
//
// `take_disk_turn` blocks the calling thread (waiting and resting): call it
// from blocking threads only, never from an asynchronous worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>

#include "lumbrel-core/disk/disk_turns.hpp"
#include "platform/error/io_error.hpp"

namespace lumbrel_core::disk {

inline constexpr std::chrono::milliseconds idle_take_over{50};
inline constexpr std::chrono::milliseconds ticket_wait_step{500};
inline constexpr std::chrono::seconds rest_step{5};
// Users that keep a turn across many pieces of work or files give it back
// after this many counted ones, or after this many bytes.
inline constexpr std::uint64_t hand_back_pieces = 64;
inline constexpr std::uint64_t hand_back_bytes = 67'108'864;  // 64 MiB

// What a user gives back with a turn.
struct TurnReport {
  std::uint64_t snapshot_state = 0;  // 1: counters read when the current stretch began
  DiskCounts snapshot;
  std::chrono::nanoseconds window{0};     // counted working time
  std::chrono::nanoseconds held_time{0};  // time used for work
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t own_bytes = 0;  // every byte the turn moved
  DiskCounts differences;       // summed over the stretches, saturating
  std::uint32_t readings = 0;
  std::uint8_t kind = 0;
  bool counters_broken = false;

  // The counters `observe` gets: none when broken or never read.
  std::optional<TurnCounters> counters() const;
};

// Reads the disk's counters as a stretch of work begins: the snapshot is
// taken (state 1), or `counters_broken` set when there is no reading.
void begin_stretch_counters(const DiskTurns& turns, TurnReport& report);
// Ends a stretch: what the counters moved since its snapshot (each floored
// at 0) is added to the differences and counted in `readings`; without a
// snapshot or a reading `counters_broken` is set. The snapshot is cleared.
void finish_stretch_counters(const DiskTurns& turns, TurnReport& report);

// Waits until a ticket of `turn_class` is due, then rests as the disk asks;
// returns the grant number, or the stop's error (the ticket withdrawn, or
// the resting grant returned without accounting).
std::expected<std::uint64_t, platform::error::IoError> take_disk_turn(DiskTurns& turns, TurnClass turn_class,
                                                                      const StopCheck& stop);
// Ends the current grant; a report moving bytes sets the next rest.
void return_disk_turn(DiskTurns& turns, const std::optional<TurnReport>& report);
// The user of grant `grant` is done: returns the turn if it is still
// current, else only accounts the report.
void end_turn_use(DiskTurns& turns, std::uint64_t grant, const std::optional<TurnReport>& report);
// Whether `ticket` may be granted now; takes an idle turn over. Requires
// `turns.mutex`.
bool turn_is_due(DiskTurns::State& state, std::uint64_t ticket, std::chrono::nanoseconds now);

}  // namespace lumbrel_core::disk
