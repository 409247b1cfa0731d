// TurnHolder: one disk turn held across many pieces of work that may run
// at once on several threads (the serving reads of one disk). Pieces join a
// running stretch without a ticket; when the last one ends the disk is
// marked idle, so a waiting ticket may take the turn over after 50 ms. The
// turn is handed back after 64 counted pieces or 64 MiB moved.
//
// Thread-safe: the holder's mutex orders its pieces and is held while the
// `DiskTurns` mutex is taken, never the reverse. `wait_for_disk_turn` and
// `run_in_disk_turn` block: blocking threads only.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>

#include "lumbrel-core/disk/change_counter.hpp"
#include "lumbrel-core/disk/turns.hpp"
#include "platform/error/io_error.hpp"

namespace lumbrel_core::disk {

inline constexpr std::chrono::milliseconds holder_wait_step{500};

class TurnHolder {
 public:
  explicit TurnHolder(std::shared_ptr<DiskTurns> turns);
  // The last share gone: the grant is given up without a report (a current
  // one returns the turn at once, the disk's rest unchanged).
  ~TurnHolder();
  TurnHolder(const TurnHolder&) = delete;
  TurnHolder& operator=(const TurnHolder&) = delete;

  const std::shared_ptr<DiskTurns>& turns() const { return turns_; }

  struct State {
    bool has_grant = false;
    std::uint64_t grant = 0;
    TurnReport report;  // `files` counts pieces; `kind` 1
    std::chrono::nanoseconds stretch_start{0};
    std::uint32_t running = 0;
    bool taking = false;
    bool hand_over = false;
  };
  std::mutex mutex;
  State state;  // guarded by `mutex`

  std::uint32_t changes() const { return changes_.value(); }
  void raise_changes() { changes_.raise(); }
  void wait_for_change(std::uint32_t seen, std::chrono::nanoseconds timeout) {
    changes_.wait_for_change(seen, timeout);
  }

 private:
  std::shared_ptr<DiskTurns> turns_;
  ChangeCounter changes_;
};

// Returns when the caller may run its piece inside the holder's turn, or
// with the stop's error.
std::expected<void, platform::error::IoError> wait_for_disk_turn(TurnHolder& holder, const StopCheck& stop);
// Ends one piece that moved `bytes`; `counted` pieces that moved bytes count
// towards the hand-back.
void end_turn_piece(TurnHolder& holder, std::uint64_t bytes, bool counted);
// Gives the holder's grant up without a report.
void release_turn_holder(TurnHolder& holder);
// Lets go of one share of a holder; the last one releases its grant, then
// the disk's record.
void drop_turn_holder_share(std::shared_ptr<TurnHolder>& holder);

// A shared holder and the stop flag of one coffer's sharing.
struct DiskTurnRunner {
  std::shared_ptr<TurnHolder> holder;
  std::shared_ptr<std::atomic<bool>> stopped;
  // "sharing stopped" once the flag is set.
  StopCheck stop_check() const;
};

// Runs `work` (→ bytes moved, or an I/O error) inside the runner's turn. A
// failing piece still ends, with 0 bytes.
template <class Work>
std::expected<void, platform::error::IoError> run_in_disk_turn(const DiskTurnRunner& runner, bool counted,
                                                               Work&& work) {
  if (auto waited = wait_for_disk_turn(*runner.holder, runner.stop_check()); !waited) return waited;
  std::expected<std::uint64_t, platform::error::IoError> done = work();
  end_turn_piece(*runner.holder, done ? *done : 0, counted);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

}  // namespace lumbrel_core::disk
