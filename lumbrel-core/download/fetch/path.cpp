/*
 * Turns the connection's running byte totals into a decision on whether to go on, stop or
 * reconnect. `count_for_path_check` adds up received bytes and, once enough have come, calls
 * `check_receiving_path`, which compares the growth of the direct and relay totals since the
 * previous check. The tally holds one round's figures, while the `PathCheck` it refers to carries
 * the relay stretch and the patience on to later rounds. After a Reconnect answer,
 * `patience_ran_out` is what ends the stretch; until then a further check led by relays answers
 * Reconnect again.
 */
#include "lumbrel-core/download/fetch/path.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/log/log.hpp"

namespace lumbrel_core::download::fetch {

namespace {
constexpr std::string_view path_log_target = "lumbrel_core::download::path";

// Growth of a total, 0 when it has fallen: from 50 to 10 gives 0, where plain unsigned subtraction
// would wrap to a huge number.
std::uint64_t since(std::uint64_t now, std::uint64_t last) { return now > last ? now - last : 0; }

// Bytes per second to bits per second, so 1,000,000 gives 8,000,000. The negated comparison also
// sends NaN to 0, and the upper bound is tested first because converting a double too large for
// the integer is undefined.
std::uint64_t bits_of(double rate) {
  const double bits = rate * 8;
  if (!(bits > 0)) return 0;
  if (bits >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(bits);
}
}  // namespace

void patience_ran_out(PathCheck& check) {
  check.relay_since.reset();
  // 960 s doubles to 1920 s and is cut to 1800 s, where it then stays.
  check.patience = std::min(check.patience * 2, most_patience);
}

PathAnswer check_receiving_path(PathTally& tally, const PathSource& source, fetch_decision::RelayPacer* pacer,
                                events::DownloadEvents& events, Instant now) {
  namespace ev = events::event;
  tally.bytes_since_check = 0;
  const Totals totals = source.totals();
  const std::uint64_t new_direct = since(totals.direct, tally.last_direct);
  const std::uint64_t new_relay = since(totals.relay, tally.last_relay);
  LOG_DEBUG(path_log_target, "receiving path check",
            {{"total_direct", totals.direct}, {"total_relay", totals.relay}, {"new_direct", new_direct},
             {"new_relay", new_relay}});
  // The totals are stored before any return, so the next check measures only what came after this
  // one.
  tally.last_direct = totals.direct;
  tally.last_relay = totals.relay;
  tally.last_third = totals.other;
  // Equal growth, none at all included, decides nothing: a running relay stretch and its patience
  // are left as they are.
  if (new_direct == new_relay) return PathAnswer::GoOn;

  const bool relay = new_relay > new_direct;
  const bool previous = tally.mostly_relay;
  tally.mostly_relay = relay;
  PathCheck& check = tally.check;
  if (relay) {
    // The stretch starts at the first check led by relays, so its length is measured from that
    // check, not from the first relayed byte.
    if (!check.relay_since) check.relay_since = now;
    if (now - *check.relay_since >= check.patience) {
      (void)events.emit_now(ev::LookingForDirectPath{});
      return PathAnswer::Reconnect;
    }
  } else {
    check.relay_since.reset();
    check.patience = first_patience;
  }
  // `mostly_relay` is already updated, so a change is announced once even when the sink answers
  // with a stop.
  if (relay != previous && events.emit_now(ev::MostlyRelayChanged{relay})) return PathAnswer::Stop;
  if (const std::uint8_t path_kind = source.path_kind(); path_kind != check.reported_path_kind) {
    check.reported_path_kind = path_kind;
    if (events.emit_now(ev::PathKindChanged{path_kind})) return PathAnswer::Stop;
  }
  if (pacer && pacer->last) {
    // `announced` goes back to 0 once direct paths lead, which lets the next relay stretch be
    // announced again.
    if (relay && pacer->announced == 0) {
      pacer->announced = 1;
      if (events.emit_now(ev::RelayPaced{bits_of(pacer->rate)})) return PathAnswer::Stop;
    } else if (!relay) {
      pacer->announced = 0;
    }
  }
  return PathAnswer::GoOn;
}

PathAnswer count_for_path_check(PathTally& tally, std::uint64_t delta, const PathSource& source,
                                fetch_decision::RelayPacer* pacer, events::DownloadEvents& events, Instant now) {
  // The sum stops at the largest value instead of wrapping to a small one, which would put the
  // check off.
  tally.bytes_since_check =
      delta > std::numeric_limits<std::uint64_t>::max() - tally.bytes_since_check ? std::numeric_limits<std::uint64_t>::max()
                                                                                  : tally.bytes_since_check + delta;
  // Exactly 4 MiB is enough. The check sets the count to 0 and carries no excess over, so a single
  // delta of 10 MiB runs it once.
  if (tally.bytes_since_check < path_check_every) return PathAnswer::GoOn;
  return check_receiving_path(tally, source, pacer, events, now);
}

}  // namespace lumbrel_core::download::fetch
