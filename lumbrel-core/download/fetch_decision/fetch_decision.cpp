#include "lumbrel-core/download/fetch_decision/fetch_decision.hpp"

#include <algorithm>
#include <cmath>

namespace lumbrel_core::download::fetch_decision {

RelayPacer make_relay_pacer(std::optional<std::uint64_t> limit_bits, std::uint64_t relay_total, Instant now) {
  RelayPacer pacer;
  if (!limit_bits) return pacer;
  pacer.rate = std::max(static_cast<double>(*limit_bits) * 0.125, 1.0);
  pacer.tokens = 0.5 * pacer.rate;
  pacer.last = now;
  pacer.relay_total = relay_total;
  return pacer;
}

Nanos relay_pacer_take(RelayPacer& pacer, std::uint64_t relay_total, Instant now) {
  const Instant last = pacer.last.value_or(now);
  const double elapsed = now > last ? std::chrono::duration<double>(now - last).count() : 0.0;
  double t = elapsed * pacer.rate + pacer.tokens;
  // The bucket holds at most half a second's worth (a NaN stays as it is).
  const double cap = 0.5 * pacer.rate;
  if (t > cap) t = cap;
  t -= relay_total > pacer.relay_total ? static_cast<double>(relay_total - pacer.relay_total) : 0.0;
  pacer.tokens = t;
  pacer.relay_total = std::max(pacer.relay_total, relay_total);
  pacer.last = now;
  if (!(t < 0)) return Nanos::zero();
  const double nanos = std::round(-t / pacer.rate * 1e9);
  if (!(nanos < static_cast<double>(std::numeric_limits<Nanos::rep>::max()))) return Nanos::max();
  return Nanos(static_cast<Nanos::rep>(nanos));
}

void decide_relay_pause(FetchShared& shared, std::uint64_t relay_total) {
  const Instant now = shared.now();
  Nanos wait;
  {
    std::lock_guard lock(shared.pacer_mutex);
    if (!shared.pacer || !shared.pacer->last) return;
    wait = relay_pacer_take(*shared.pacer, relay_total, now);
  }
  std::lock_guard lock(shared.pause_mutex);
  if (wait > Nanos::zero()) {
    shared.pause_until = now + std::min(wait, std::chrono::duration_cast<Nanos>(Instant::max() - now));
  } else {
    shared.pause_until.reset();
  }
}

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::optional<Nanos> fetch_progress_closure(FetchProgress& progress, std::uint64_t received) {
  FetchShared& shared = *progress.shared;
  const std::uint64_t delta = received > progress.last_seen ? received - progress.last_seen : 0;
  progress.last_seen = received;
  shared.bytes_since_step.fetch_add(delta);
  if (shared.stop.load()) return std::nullopt;

  const std::uint64_t before = shared.step_bytes.fetch_add(delta);
  if ((before >> 16) != ((before + delta) >> 16)) {
    const Instant now = shared.now();
    std::uint64_t ms = 0;
    if (now > shared.started) {
      const auto count = std::chrono::duration_cast<std::chrono::milliseconds>(now - shared.started).count();
      ms = std::min<std::uint64_t>(static_cast<std::uint64_t>(count), no_decision - 1);
    }
    std::uint64_t prev = shared.last_decision_ms.load();
    if ((prev == no_decision || ms >= saturating_add(prev, 20)) &&
        shared.last_decision_ms.compare_exchange_strong(prev, ms)) {
      bool pacing;
      {
        std::lock_guard lock(shared.pacer_mutex);
        pacing = shared.pacer && shared.pacer->last;
      }
      if (pacing) decide_relay_pause(shared, progress.relay_total());
    }
  }

  std::lock_guard lock(shared.pause_mutex);
  if (!shared.pause_until) return Nanos::zero();
  const Instant now = shared.now();
  return *shared.pause_until > now ? std::chrono::duration_cast<Nanos>(*shared.pause_until - now) : Nanos::zero();
}

}  // namespace lumbrel_core::download::fetch_decision
