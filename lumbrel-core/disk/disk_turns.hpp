// DiskTurns: the one record per disk where all disk work of the process on
// that disk meets. The registry makes it on first request and shares it with
// every user of the disk.
//
// Users take turns (turns.hpp): a ticket waits in `queue` until due, the
// grant holds the disk while its user works, and the report given back
// feeds the disk's `DiskShare`, which sets how long the disk rests before
// the next grant may start work.
// Users that keep a turn across many pieces of work are the turn holders
// (holder.hpp) and the turn tables with their readers (table.hpp).
//
// Thread-safe. `mutex` guards `state`; it is held only for bookkeeping and
// the `DiskShare` calls, never while waiting, resting or calling a stop
// check. A turn holder's or table's own lock may be held while `mutex` is
// taken, never the reverse. Waiters wait on the change counter (a
// generation counter under a condition variable) with a timeout.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "lumbrel-core/disk/change_counter.hpp"
#include "lumbrel-core/disk/clock.hpp"
#include "lumbrel-core/disk/counters.hpp"
#include "lumbrel-core/disk/disk_id.hpp"
#include "lumbrel-core/disk/share.hpp"
#include "platform/error/io_error.hpp"

namespace lumbrel_core::disk {

// Consulted by long disk work: none to go on, or the I/O error that ends it.
using StopCheck = std::function<std::optional<platform::error::IoError>()>;

enum class TurnClass : std::uint8_t { Background = 0, Foreground = 1 };

struct TurnTicket {
  std::uint64_t id = 0;
  TurnClass turn_class = TurnClass::Background;
};

class DiskTurns {
 public:
  DiskTurns(DiskId disk, std::shared_ptr<const SteadyClock> steady, std::shared_ptr<const DiskCounterSource> counters)
      : disk_(std::move(disk)), steady_(std::move(steady)), counters_(std::move(counters)) {}
  DiskTurns(const DiskTurns&) = delete;
  DiskTurns& operator=(const DiskTurns&) = delete;

  const DiskId& disk() const { return disk_; }
  const SteadyClock& steady() const { return *steady_; }
  const DiskCounterSource& counters() const { return *counters_; }

  struct State {
    std::deque<TurnTicket> queue;
    std::chrono::nanoseconds rest_until{0};
    std::optional<std::chrono::nanoseconds> idle_since;
    DiskShareState share;
    std::uint64_t next_ticket = 0;
    std::uint64_t grants = 0;
    std::uint64_t observations = 0;
    std::uint32_t overtakes = 0;
    bool held = false;
    TurnClass holder_class = TurnClass::Background;
  };

  std::mutex mutex;
  State state;  // guarded by `mutex`

  std::uint32_t changes() const { return changes_.value(); }
  // Raises the change counter and wakes every waiter.
  void raise_changes() { changes_.raise(); }
  // Waits until the counter differs from `seen`, at most `timeout` (real
  // time). Call without `mutex`.
  void wait_for_change(std::uint32_t seen, std::chrono::nanoseconds timeout) {
    changes_.wait_for_change(seen, timeout);
  }

 private:
  DiskId disk_;
  std::shared_ptr<const SteadyClock> steady_;
  std::shared_ptr<const DiskCounterSource> counters_;
  ChangeCounter changes_;
};

}  // namespace lumbrel_core::disk
