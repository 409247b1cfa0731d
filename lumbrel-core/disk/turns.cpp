/*
 * Queues tickets for a disk, grants one turn at a time and sets the rest that follows it.
 * `take_disk_turn` queues a ticket, waits until `turn_is_due` accepts it, and then rests while
 * already holding the turn. The user gives it back through `return_disk_turn`, or through
 * `end_turn_use` when the grant may have been taken over meanwhile. State is changed under
 * `turns.mutex`, and waiters are woken after it is released.
 */
#include "lumbrel-core/disk/turns.hpp"

#include "lumbrel-core/disk/disk_probe.hpp"

#include <algorithm>

namespace lumbrel_core::disk {

using platform::error::IoError;

std::optional<TurnCounters> TurnReport::counters() const {
  // One missing reading voids the counters of the whole report, as the sums would lack a stretch.
  if (counters_broken || readings == 0) return std::nullopt;
  return TurnCounters{differences.ops, differences.bytes_a, differences.bytes_b, own_bytes};
}

void begin_stretch_counters(const DiskTurns& turns, TurnReport& r) {
  if (auto now = turns.counters().counters(turns.disk())) {
    r.snapshot_state = 1;
    r.snapshot = *now;
  } else {
    r.counters_broken = true;
  }
}

void finish_stretch_counters(const DiskTurns& turns, TurnReport& r) {
  const std::optional<DiskCounts> now = turns.counters().counters(turns.disk());
  if (r.snapshot_state == 1 && now) {
    // A counter that went from 100 to 130 adds 30; one that fell from 100 to 40 adds 0 instead of
    // wrapping round.
    auto diff = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
    r.differences.ops = saturating_add(r.differences.ops, diff(now->ops, r.snapshot.ops));
    r.differences.bytes_a = saturating_add(r.differences.bytes_a, diff(now->bytes_a, r.snapshot.bytes_a));
    r.differences.bytes_b = saturating_add(r.differences.bytes_b, diff(now->bytes_b, r.snapshot.bytes_b));
    ++r.readings;
  } else {
    r.counters_broken = true;
  }
  r.snapshot_state = 0;
  r.snapshot = {};
}

bool turn_is_due(DiskTurns::State& s, std::uint64_t ticket, std::chrono::nanoseconds now) {
  if (s.queue.empty()) return false;
  const auto background_waits = std::ranges::any_of(
      s.queue, [](const TurnTicket& t) { return t.turn_class == TurnClass::Background; });
  const TurnTicket* candidate = &s.queue.front();
  // Normally the oldest Foreground ticket is chosen. After three overtakes with a Background
  // ticket waiting, it is the front of the queue, in order of arrival.
  if (!(background_waits && s.overtakes >= 3)) {
    auto fg = std::ranges::find_if(s.queue, [](const TurnTicket& t) { return t.turn_class == TurnClass::Foreground; });
    if (fg != s.queue.end()) candidate = &*fg;
  }
  if (candidate->id != ticket) return false;
  if (!s.held) return true;
  if (!s.idle_since) return false;
  // Comparing first keeps a `now` earlier than `idle_since` from counting as idle. A holder idle
  // since 0 ms keeps the turn at 49 ms and loses it at 50 ms.
  if (now >= *s.idle_since && now - *s.idle_since >= idle_take_over) {
    s.held = false;
    s.idle_since.reset();
    return true;
  }
  return false;
}

namespace {

void withdraw(DiskTurns::State& s, std::uint64_t ticket) {
  std::erase_if(s.queue, [&](const TurnTicket& t) { return t.id == ticket; });
}

std::chrono::nanoseconds later(std::chrono::nanoseconds a, std::chrono::nanoseconds b) { return std::max(a, b); }

}  // namespace

std::expected<std::uint64_t, IoError> take_disk_turn(DiskTurns& turns, TurnClass turn_class, const StopCheck& stop) {
  std::unique_lock lock(turns.mutex);
  auto& s = turns.state;
  const std::uint64_t ticket = s.next_ticket++;
  s.queue.push_back({ticket, turn_class});
  for (;;) {
    if (turn_is_due(s, ticket, turns.steady().elapsed())) break;
    // The stop check is the caller's code and runs without the lock; the state may change
    // meanwhile, so the ticket is tested again afterwards.
    lock.unlock();
    std::optional<IoError> stopped = stop();
    lock.lock();
    if (stopped) {
      withdraw(s, ticket);
      lock.unlock();
      // The withdrawn ticket may have been the one next in line, so the others must look again.
      turns.raise_changes();
      return std::unexpected(std::move(*stopped));
    }
    if (turn_is_due(s, ticket, turns.steady().elapsed())) break;
    // Read before unlocking, so that a change made after the test above is raised after `seen`.
    const std::uint32_t seen = turns.changes();
    // Time passing raises no change, so an idle holder calls for the shorter wait of 50 ms.
    const std::chrono::nanoseconds step = s.idle_since ? std::chrono::nanoseconds(idle_take_over)
                                                       : std::chrono::nanoseconds(ticket_wait_step);
    lock.unlock();
    turns.wait_for_change(seen, step);
    lock.lock();
  }
  withdraw(s, ticket);
  s.held = true;
  s.holder_class = turn_class;
  const std::uint64_t grant = ++s.grants;
  s.idle_since.reset();
  const std::chrono::nanoseconds rest_until = s.rest_until;
  lock.unlock();

  // The turn is held during the rest, which keeps other tickets off the disk. Sleeps are capped so
  // that a stop is noticed between them.
  for (;;) {
    if (std::optional<IoError> stopped = stop()) {
      return_disk_turn(turns, std::nullopt);
      return std::unexpected(std::move(*stopped));
    }
    const std::chrono::nanoseconds now = turns.steady().elapsed();
    if (now >= rest_until) return grant;
    turns.steady().sleep(std::min<std::chrono::nanoseconds>(rest_until - now, rest_step));
  }
}

void return_disk_turn(DiskTurns& turns, const std::optional<TurnReport>& report) {
  {
    std::lock_guard lock(turns.mutex);
    auto& s = turns.state;
    if (report && report->own_bytes != 0) {
      const bool background_waits = std::ranges::any_of(
          s.queue, [](const TurnTicket& t) { return t.turn_class == TurnClass::Background; });
      // Counts Foreground turns in a row that ended while a Background ticket waited; any other
      // turn that moved bytes resets it to 0.
      s.overtakes = background_waits && s.holder_class == TurnClass::Foreground ? s.overtakes + 1 : 0;
      std::chrono::nanoseconds pause1{0};
      // Uncounted work is not observed, but its `held_time` still earns a pause below.
      if (report->files != 0 || report->bytes != 0) {
        ++s.observations;
        pause1 = s.share.observe(report->kind, report->files, report->bytes, report->window, report->counters());
      }
      const std::chrono::nanoseconds pause2 = s.share.pause_after(report->held_time);
      s.rest_until = turns.steady().elapsed() + later(pause1, pause2);
    }
    s.held = false;
  }
  turns.raise_changes();
}

void end_turn_use(DiskTurns& turns, std::uint64_t grant, const std::optional<TurnReport>& report) {
  {
    std::unique_lock lock(turns.mutex);
    auto& s = turns.state;
    if (s.held && s.grants == grant) {
      // With the idle mark cleared nobody can take the turn over between this unlock and the
      // return, which locks the same mutex.
      s.idle_since.reset();
      lock.unlock();
      return_disk_turn(turns, report);
      return;
    }
  }
  if (!report || report->own_bytes == 0) return;
  std::lock_guard lock(turns.mutex);
  auto& s = turns.state;
  ++s.observations;
  const std::chrono::nanoseconds pause1 =
      s.share.observe(report->kind, report->files, report->bytes, report->window, report->counters());
  const std::chrono::nanoseconds now = turns.steady().elapsed();
  const std::chrono::nanoseconds pause2 = s.share.pause_after(report->held_time);
  // The turn has passed to another user, so a late report may lengthen the current rest but never
  // shorten it.
  s.rest_until = later(s.rest_until, now + later(pause1, pause2));
}

}  // namespace lumbrel_core::disk
