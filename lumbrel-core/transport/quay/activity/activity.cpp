/*
 * Each tick copies what it needs from the shared counters under their lock and works out the
 * activity from those copies afterwards. The send rate comes from a queue of timed byte totals, so
 * one ticker has to live as long as the loop. Counting the readers also prunes expired marks,
 * which is why it happens inside the locked section.
 */
#include "lumbrel-core/transport/quay/activity/activity.hpp"

#include <cmath>
#include <limits>

#include <asio/this_coro.hpp>

#include "platform/runtime/time.hpp"

namespace lumbrel_core::transport::quay::activity {

namespace {

std::uint64_t saturating_rate(double rate) {
  // The negated test also catches NaN; converting that, or 2^64 and above, to an integer would be
  // undefined.
  if (!(rate > 0)) return 0;
  if (rate >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rate);
}

}  // namespace

ReaderActivity ActivityTicker::tick(Instant now) {
  ReaderActivity next;
  std::uint64_t sent = 0;
  bool preparing_now = false;
  std::size_t declined = 0;
  bool direct = false, relay_only = false;
  {
    std::lock_guard lock(counters_->mutex);
    Counters& c = counters_->counters;
    next.readers = count_readers(c, now);
    sent = c.sent;
    direct = c.direct;
    relay_only = c.relay_only;
    declined = c.declined.size();
    if (c.not_ready_at) {
      const bool recent = *c.not_ready_at > now || now - *c.not_ready_at < waiting_reader_for;
      // A send at or after the latest not-ready answer ends the preparing state early.
      preparing_now = recent && (!c.sent_at || *c.sent_at < *c.not_ready_at);
    }
  }
  // The new sample has age 0 and survives the pruning, so front() and back() below are valid.
  samples_.push_back(Sample{now, sent});
  while (!samples_.empty() && now - samples_.front().at > rate_window) samples_.pop_front();
  const Sample& front = samples_.front();
  const Sample& back = samples_.back();
  const double span = std::chrono::duration<double>(back.at - front.at).count();
  if (span > 0) next.bytes_per_second = saturating_rate(static_cast<double>(back.sent - front.sent) / span);
  if (next.readers != 0) {
    next.preparing = preparing_now;
    next.giving_way = giving_way_ ? giving_way_() : false;
  }
  next.only_relayed = relay_only && !direct;
  next.local_network_declined = next.readers != 0 && declined != 0;
  sender_->send_if_modified([&](ReaderActivity& current) {
    if (current == next) return false;
    current = next;
    return true;
  });
  return next;
}

asio::awaitable<void> activity_loop(SharedCounters counters, ActivitySender sender, GivingWayQuery giving_way) {
  ActivityTicker ticker(std::move(counters), std::move(sender), std::move(giving_way));
  platform::runtime::Interval interval(co_await asio::this_coro::executor, activity_tick);
  for (;;) {
    co_await interval.tick();
    ticker.tick(Clock::now());
  }
}

}  // namespace lumbrel_core::transport::quay::activity
