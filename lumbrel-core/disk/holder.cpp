/*
 * Lets pieces on several threads work inside one disk grant. The first piece obtains the grant,
 * later ones join by raising `running`, and the last to end closes the stretch and either marks
 * the disk idle or hands the grant back with its report. Each successful `wait_for_disk_turn`
 * needs exactly one `end_turn_piece`, or the stretch would never close. An idle turn can be taken
 * over by others, so the holder checks its grant number before starting a new stretch.
 */
#include "lumbrel-core/disk/holder.hpp"

#include "lumbrel-core/disk/disk_probe.hpp"

namespace lumbrel_core::disk {

using platform::error::IoError;

namespace {

// Call with `turns.mutex` held. `held` alone is not enough: it is also true when someone else has
// the turn.
bool grant_is_current(DiskTurns& turns, std::uint64_t grant) {
  return turns.state.held && turns.state.grants == grant;
}

}  // namespace

TurnHolder::TurnHolder(std::shared_ptr<DiskTurns> turns) : turns_(std::move(turns)) { state.report.kind = 1; }

TurnHolder::~TurnHolder() { release_turn_holder(*this); }

std::expected<void, IoError> wait_for_disk_turn(TurnHolder& holder, const StopCheck& stop) {
  if (auto stopped = stop()) return std::unexpected(std::move(*stopped));
  DiskTurns& turns = *holder.turns();
  std::unique_lock lock(holder.mutex);
  auto& s = holder.state;
  auto wait_for_holder_change = [&]() -> std::optional<IoError> {
    // The counter is read before unlocking, so a change made right after makes the wait return at
    // once instead of being missed. The state may differ afterwards, so callers start their checks
    // again.
    const std::uint32_t seen = holder.changes();
    lock.unlock();
    holder.wait_for_change(seen, holder_wait_step);
    std::optional<IoError> stopped = stop();
    lock.lock();
    return stopped;
  };
  for (;;) {
    if (s.has_grant) {
      // Joining now could keep `running` above zero forever and put the hand-over off without end.
      if (s.hand_over) {
        if (auto stopped = wait_for_holder_change()) return std::unexpected(std::move(*stopped));
        continue;
      }
      if (s.running > 0) {
        ++s.running;
        return {};
      }
      bool current = false;
      {
        std::lock_guard disk_lock(turns.mutex);
        current = grant_is_current(turns, s.grant);
        // Checked and cleared under one lock, so no waiting ticket can take the turn over in
        // between.
        if (current) turns.state.idle_since.reset();
      }
      if (current) {
        s.stretch_start = turns.steady().elapsed();
        begin_stretch_counters(turns, s.report);
        s.running = 1;
        return {};
      }
      s.has_grant = false;  // taken over while idle
    }
    if (s.taking) {
      if (auto stopped = wait_for_holder_change()) return std::unexpected(std::move(*stopped));
      continue;
    }
    // One thread fetches the grant while the others wait on the holder. The mutex is let go
    // because taking a turn may block.
    s.taking = true;
    lock.unlock();
    auto grant = take_disk_turn(turns, TurnClass::Foreground, stop);
    lock.lock();
    // Reset and announced before the error check, so that if this caller was stopped, a waiting
    // one can try for itself.
    s.taking = false;
    holder.raise_changes();
    if (!grant) return std::unexpected(std::move(grant.error()));
    s.has_grant = true;
    s.grant = *grant;
  }
}

void end_turn_piece(TurnHolder& holder, std::uint64_t bytes, bool counted) {
  DiskTurns& turns = *holder.turns();
  std::lock_guard lock(holder.mutex);
  auto& s = holder.state;
  if (s.running > 0) --s.running;
  s.report.own_bytes = saturating_add(s.report.own_bytes, bytes);
  s.report.bytes = saturating_add(s.report.bytes, bytes);
  if (bytes > 0 && counted) ++s.report.files;
  if (s.report.files >= hand_back_pieces || s.report.own_bytes >= hand_back_bytes) s.hand_over = true;
  if (s.running > 0) return;

  const auto now = turns.steady().elapsed();
  // Only the last piece gets here, so overlapping work counts once: two pieces side by side for 10
  // ms add 10 ms, not 20.
  const auto d = now > s.stretch_start ? now - s.stretch_start : std::chrono::nanoseconds(0);
  s.report.held_time += d;
  s.report.window += d;
  finish_stretch_counters(turns, s.report);
  if (!s.has_grant) {
    // The grant was given up while pieces ran: there is nothing left to hand
    // over, and a pending hand-over would keep every later piece waiting.
    s.hand_over = false;
    return;
  }
  if (s.hand_over) {
    TurnReport report = s.report;
    s.report = TurnReport{};
    s.report.kind = 1;
    s.has_grant = false;
    s.hand_over = false;
    end_turn_use(turns, s.grant, report);
    holder.raise_changes();
    return;
  }
  bool idle = false;
  {
    std::lock_guard disk_lock(turns.mutex);
    // Without this check the idle mark could land on another user's turn.
    if (grant_is_current(turns, s.grant)) {
      turns.state.idle_since = now;
      idle = true;
    }
  }
  if (idle) turns.raise_changes();
}

void release_turn_holder(TurnHolder& holder) {
  // The grant is taken out under the lock, so two releases cannot both give it up. Running pieces
  // stay counted and still have to end.
  std::optional<std::uint64_t> grant;
  {
    std::lock_guard lock(holder.mutex);
    if (holder.state.has_grant) grant = holder.state.grant;
    holder.state.has_grant = false;
  }
  if (grant) end_turn_use(*holder.turns(), *grant, std::nullopt);
}

void drop_turn_holder_share(std::shared_ptr<TurnHolder>& holder) { holder.reset(); }

StopCheck DiskTurnRunner::stop_check() const {
  // The lambda shares ownership of the flag, so the check may outlive the runner. A null flag
  // never stops the work.
  return [flag = stopped]() -> std::optional<IoError> {
    if (flag && flag->load()) return IoError(platform::error::IoErrorKind::Other, "sharing stopped");
    return std::nullopt;
  };
}

}  // namespace lumbrel_core::disk
