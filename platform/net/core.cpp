/*
 * Holds the state of a connection and its streams and lets coroutines wait on it. An operation
 * checks the state under a mutex and parks on a waiter list when it cannot go on; the transport
 * side changes the state and wakes the list, and the operation checks again. Writes queue slices
 * in sq_ until they are acknowledged; received bytes go into a waiting reader's buffer or into
 * rq_. The connection's mutex guards the send state and rx_mu_ the buffered input; code that needs
 * both takes the connection's mutex first.
 */
#include "platform/net/core.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
#include <utility>

namespace platform::net::detail {

namespace {

std::atomic<std::uint64_t> next_stable_id{1};
// Per subscriber: when 256 events wait, the oldest is dropped for the next one.
constexpr std::size_t max_queued_path_events = 256;

}  // namespace

// =============================================================================================
// StreamCore

StreamCore::StreamCore(std::shared_ptr<ConnCore> conn, std::int64_t id, bool can_send, bool can_recv)
    : conn_(std::move(conn)), id_(id), can_send_(can_send), can_recv_(can_recv) {
  // A missing direction counts as released from the start, so a one-way stream is given up when
  // its single handle goes.
  if (!can_send_) send_released_ = true;
  if (!can_recv_) recv_released_ = true;
}

// Needs the connection's mutex. The order decides when several reasons hold: our own finish or
// reset, then the peer's stop, then the lost connection. A stop without a known code counts as
// code 0.
std::optional<WriteError> StreamCore::write_failure() const {
  if (!can_send_ || send_reset_ || fin_req_) return WriteError(WriteError::ClosedStream{});
  if (stop_code_) return WriteError(WriteError::Stopped{*stop_code_});
  if (write_closed_) return WriteError(WriteError::Stopped{0});
  if (const auto& c = conn_->closed_reason_locked()) return WriteError(WriteError::ConnectionLost{*c});
  return std::nullopt;
}

// Needs rx_mu_. It ignores buffered bytes and a received end, so callers try those first: data
// that arrived before the connection was lost is still handed out.
std::optional<ReadError> StreamCore::read_failure() const {
  if (peer_reset_) return ReadError(ReadError::Reset{*peer_reset_});
  if (!can_recv_ || recv_stopped_) return ReadError(ReadError::ClosedStream{});
  if (rx_closed_) return ReadError(ReadError::ConnectionLost{*rx_closed_});
  return std::nullopt;
}

asio::awaitable<std::expected<void, WriteError>> StreamCore::write_all(Bytes data) {
  std::vector<Bytes> one;
  one.push_back(std::move(data));
  co_return co_await write_chunks(std::move(one));
}

// Queues what the limit allows, then parks until acknowledgements make room. With a limit of 100
// and 70 bytes unacknowledged, a 50-byte part is cut: 30 bytes are queued now, 20 in a later
// round. part and off keep the place between rounds.
asio::awaitable<std::expected<void, WriteError>> StreamCore::write_chunks(std::vector<Bytes> parts) {
  auto self = shared_from_this();
  std::mutex& mu = conn_->mu();
  const std::uint64_t limit = conn_->send_buffer_limit_;
  std::size_t part = 0, off = 0;
  for (;;) {
    {
      std::lock_guard g(mu);
      if (auto f = write_failure()) co_return std::unexpected(*f);
      bool queued = false;
      while (part < parts.size()) {
        const Bytes& data = parts[part];
        // Tested before the room, so that a write which exactly fills the buffer returns without
        // waiting.
        if (off == data.size()) {
          ++part;
          off = 0;
          continue;
        }
        const std::uint64_t held = enq_ - acked_;
        if (held >= limit) break;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(limit - held, data.size() - off));
        sq_.push_back(data.slice(off, n));
        enq_ += n;
        off += n;
        queued = true;
      }
      if (queued) conn_->stream_send_ready(*this);
      if (part == parts.size()) co_return std::expected<void, WriteError>{};
    }
    const bool ok = co_await park_unless(self, mu, writers_, [this, limit] {
      return write_failure().has_value() || enq_ - acked_ < limit;
    });
    if (!ok) co_return std::unexpected(WriteError(WriteError::ClosedStream{}));
  }
}

// Once fin_req_ is set, write_failure gives ClosedStream, so nothing can be queued behind the end.
std::expected<void, ClosedStream> StreamCore::finish() {
  std::lock_guard g(conn_->mu());
  if (!can_send_ || fin_req_ || send_reset_ || conn_->is_closed()) return std::unexpected(ClosedStream{});
  if (stop_code_ || write_closed_) return std::unexpected(ClosedStream{});
  fin_req_ = true;
  conn_->stream_send_ready(*this);
  return {};
}

// Still possible after finish() until the end is sent and the data before it acknowledged. If the
// peer has already stopped the stream, the reset is only noted here, not passed on.
std::expected<void, ClosedStream> StreamCore::reset(std::uint64_t code) {
  std::lock_guard g(conn_->mu());
  if (!can_send_ || send_reset_ || conn_->is_closed() || transport_closed_) return std::unexpected(ClosedStream{});
  if (fin_sent_ && acked_ == enq_) return std::unexpected(ClosedStream{});
  send_reset_ = true;
  if (!stop_code_ && !write_closed_) conn_->stream_reset(*this, code);
  writers_.wake_all();
  return {};
}

// Parks on the writers' list, so a wake meant for writers just sends it round the loop again.
// nullopt means that the direction ended by our reset or with the stream, not by a stop.
asio::awaitable<std::expected<std::optional<std::uint64_t>, ConnectionError>> StreamCore::stopped() {
  auto self = shared_from_this();
  std::mutex& mu = conn_->mu();
  for (;;) {
    {
      std::lock_guard g(mu);
      if (stop_code_) co_return std::optional<std::uint64_t>(*stop_code_);
      if (write_closed_) co_return std::optional<std::uint64_t>(0);
      if (send_reset_ || transport_closed_ || !can_send_) co_return std::optional<std::uint64_t>{};
      if (const auto& c = conn_->closed_reason_locked()) co_return std::unexpected(*c);
    }
    const bool ok = co_await park_unless(self, mu, writers_, [this] {
      return stop_code_ || write_closed_ || send_reset_ || transport_closed_ || conn_->is_closed();
    });
    if (!ok) co_return std::unexpected(ConnectionError(ConnectionError::LocallyClosed{}));
  }
}

// Needs rx_mu_. With blocks of 10 and 20 bytes and rq_off_ 4, a request for 16 takes the last 6 of
// the first block, drops it, and takes 10 of the second, leaving rq_off_ at 10.
std::size_t StreamCore::take_buffered(std::uint8_t* p, std::size_t n) {
  std::size_t done = 0;
  while (done < n && !rq_.empty()) {
    auto& front = rq_.front();
    const std::size_t k = std::min(n - done, front.size() - rq_off_);
    std::memcpy(p + done, front.data() + rq_off_, k);
    done += k;
    rq_off_ += k;
    if (rq_off_ == front.size()) {
      rq_.pop_front();
      rq_off_ = 0;
    }
  }
  buffered_ -= done;
  return done;
}

// Needs rx_mu_ and a non-empty queue. Looks at the front block only, so it may give less than is
// buffered. If max covers it, an untouched block of capacity 1000 is moved out at 600 bytes but
// copied at 400.
Bytes StreamCore::take_front(std::size_t max) {
  auto& front = rq_.front();
  // A block is handed over whole only when it is at least half full, so a
  // reader taking small pieces holds no mostly empty blocks.
  if (rq_off_ == 0 && front.size() <= max && 2 * front.size() >= front.capacity()) {
    Bytes out = Bytes::from_vector(std::move(front));
    rq_.pop_front();
    buffered_ -= out.size();
    return out;
  }
  std::vector<std::uint8_t> part(std::min<std::uint64_t>(max, front.size() - rq_off_));
  take_buffered(part.data(), part.size());
  return Bytes::from_vector(std::move(part));
}

// Reports read bytes to the connection in batches, so that small reads need not take its mutex.
// With a batch of 100, reads of 40, 40 and 40 lead to one report of 120, unless the
// connection-wide count fills earlier. A batch of 0 reports at once. Callers must have released
// rx_mu_, since the connection's mutex comes first.
void StreamCore::consumed(std::uint64_t n) {
  if (n == 0) return;
  const std::uint64_t batch = conn_->credit_batch_;
  if (batch != 0) {
    const std::uint64_t mine = credit_.fetch_add(n, std::memory_order_relaxed) + n;
    const auto all = conn_->credit_total_.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed) +
                     static_cast<std::int64_t>(n);
    if (mine < batch && all < conn_->credit_conn_batch_) return;
  }
  std::lock_guard g(conn_->mu());
  // Another thread may have taken the credit since the check; then this gives 0 and nothing is
  // reported twice.
  if (batch != 0) n = take_credit();
  if (n != 0) conn_->stream_consumed(*this, static_cast<std::size_t>(n));
}

// The exchange gives the credit to one caller only. consumed() raises credit_ before
// credit_total_, so a caller that gets in between subtracts first and the signed total can dip
// below zero for a moment.
std::uint64_t StreamCore::take_credit() {
  const std::uint64_t n = credit_.exchange(0, std::memory_order_relaxed);
  if (n != 0) conn_->credit_total_.fetch_sub(static_cast<std::int64_t>(n), std::memory_order_relaxed);
  return n;
}

// Reports nothing itself: callers read buffered_ beforehand and pass the count on.
void StreamCore::discard_buffered() {
  rq_.clear();
  rq_off_ = 0;
  buffered_ = 0;
}

// Takes buffered bytes if there are some, otherwise offers the caller's buffer as target_ for
// on_data to fill directly. Only one target can be set: a read that finds another one waiting
// fails with ClosedStream.
asio::awaitable<std::expected<std::optional<std::size_t>, ReadError>> StreamCore::read(
    std::span<std::uint8_t> buf) {
  auto self = shared_from_this();
  std::mutex& mu = rx_mu_;
  for (;;) {
    // The last value is the fill at which on_data wakes the reader: one byte here, the full size
    // in read_exact.
    Target target{buf.data(), buf.size(), 0, 1};
    {
      std::unique_lock g(mu);
      if (!can_recv_ || recv_stopped_) co_return std::unexpected(ReadError(ReadError::ClosedStream{}));
      if (target_ != nullptr) co_return std::unexpected(ReadError(ReadError::ClosedStream{}));
      if (buf.empty()) co_return std::optional<std::size_t>(0);
      if (buffered_ > 0) {
        const std::size_t n = take_buffered(buf.data(), buf.size());
        g.unlock();
        consumed(n);
        co_return std::optional<std::size_t>(n);
      }
      if (fin_received_) co_return std::optional<std::size_t>{};
      if (auto f = read_failure()) co_return std::unexpected(*f);
      target_ = &target;
    }
    const bool ok = co_await park_unless(self, mu, readers_, [this, &target] {
      return target.filled > 0 || buffered_ > 0 || fin_received_ || read_failure().has_value();
    });
    std::lock_guard g(mu);
    // target ends with this round of the loop, so the pointer to it must be cleared under the lock
    // first. Its bytes are not passed to consumed(), as on_data has already reported them.
    target_ = nullptr;
    if (target.filled > 0) co_return std::optional<std::size_t>(target.filled);
    if (!ok) co_return std::unexpected(ReadError(ReadError::ClosedStream{}));
  }
}

// Empties the buffer first, then waits with the rest of buf as the target. For 10 bytes with 4
// buffered it copies 4, looks again and waits for 6; if the stream ends after 8, the next round
// gives FinishedEarly with 8.
asio::awaitable<std::expected<void, ReadExactError>> StreamCore::read_exact(std::span<std::uint8_t> buf) {
  auto self = shared_from_this();
  std::mutex& mu = rx_mu_;
  std::size_t filled = 0;
  for (;;) {
    Target target{buf.data(), buf.size(), 0, buf.size()};
    std::size_t took = 0;
    std::optional<std::expected<void, ReadExactError>> result;
    {
      std::lock_guard g(mu);
      if (!can_recv_ || recv_stopped_ || target_ != nullptr) {
        co_return std::unexpected(ReadExactError(ReadError(ReadError::ClosedStream{})));
      }
      while (buffered_ > 0 && filled < buf.size()) {
        const std::size_t n = take_buffered(buf.data() + filled, buf.size() - filled);
        filled += n;
        took += n;
      }
      if (filled == buf.size()) {
        result.emplace();
      } else if (took > 0) {
        // Handing the room over can make the sender deliver more at once (and its end):
        // look again before waiting.
      } else if (fin_received_) {
        result.emplace(std::unexpected(ReadExactError(ReadExactError::FinishedEarly{filled})));
      } else if (auto f = read_failure()) {
        result.emplace(std::unexpected(ReadExactError(*f)));
      } else {
        // The target starts behind the bytes already copied; from zero, on_data would overwrite
        // them.
        target.filled = filled;
        target_ = &target;
      }
    }
    consumed(took);
    if (result) co_return std::move(*result);
    if (took > 0) continue;
    const bool ok = co_await park_unless(self, mu, readers_, [this, &target] {
      return target.filled == target.cap || buffered_ > 0 || fin_received_ || read_failure().has_value();
    });
    std::lock_guard g(mu);
    target_ = nullptr;
    filled = target.filled;
    if (filled == buf.size()) co_return std::expected<void, ReadExactError>{};
    if (!ok) co_return std::unexpected(ReadExactError(ReadError(ReadError::ClosedStream{})));
  }
}

asio::awaitable<std::expected<std::optional<Bytes>, ReadError>> StreamCore::read_chunk(std::size_t max) {
  // Handled apart, because take_blocks answers a max of 0 with an empty list, which below means
  // the end of the stream.
  if (max == 0) {
    std::lock_guard g(rx_mu_);
    if (!can_recv_ || recv_stopped_ || target_ != nullptr) co_return std::unexpected(ReadError(ReadError::ClosedStream{}));
    co_return std::optional<Bytes>(Bytes{});
  }
  auto got = co_await take_blocks(max, 1);
  if (!got) co_return std::unexpected(std::move(got.error()));
  if (got->empty()) co_return std::optional<Bytes>{};
  co_return std::optional<Bytes>(std::move(got->front()));
}

asio::awaitable<std::expected<std::vector<Bytes>, ReadError>> StreamCore::read_chunks(std::size_t max) {
  co_return co_await take_blocks(max, SIZE_MAX);
}

// Sets no target, so the bytes pass through rq_. With max 100 and two full blocks of 60, the first
// is moved out and 40 bytes of the second are copied; its last 20 stay buffered.
asio::awaitable<std::expected<std::vector<Bytes>, ReadError>> StreamCore::take_blocks(std::size_t max,
                                                                                       std::size_t most_blocks) {
  auto self = shared_from_this();
  std::mutex& mu = rx_mu_;
  for (;;) {
    {
      std::unique_lock g(mu);
      if (!can_recv_ || recv_stopped_ || target_ != nullptr) {
        co_return std::unexpected(ReadError(ReadError::ClosedStream{}));
      }
      if (max == 0) co_return std::vector<Bytes>{};
      if (buffered_ > 0) {
        std::vector<Bytes> out;
        std::size_t taken = 0;
        while (buffered_ > 0 && taken < max && out.size() < most_blocks) {
          out.push_back(take_front(max - taken));
          taken += out.back().size();
        }
        g.unlock();
        consumed(taken);
        co_return out;
      }
      if (fin_received_) co_return std::vector<Bytes>{};
      if (auto f = read_failure()) co_return std::unexpected(*f);
    }
    const bool ok = co_await park_unless(self, mu, readers_, [this] {
      return buffered_ > 0 || fin_received_ || read_failure().has_value();
    });
    if (!ok) co_return std::unexpected(ReadError(ReadError::ClosedStream{}));
  }
}

asio::awaitable<std::expected<Bytes, ReadToEndError>> StreamCore::read_to_end(std::size_t limit) {
  std::vector<Bytes> parts;
  std::size_t total = 0;
  for (;;) {
    // Ask for one byte more than the limit allows, so that an over-long stream is noticed.
    const std::size_t want = limit - total + 1;
    auto r = co_await read_chunk(want);
    if (!r) co_return std::unexpected(ReadToEndError(r.error()));
    if (!*r) break;
    total += (*r)->size();
    // With a limit of 10 and 7 bytes so far, 4 more are asked for: getting all 4 makes 11 and is
    // too long, while a stream of exactly 10 passes.
    if (total > limit) co_return std::unexpected(ReadToEndError(ReadToEndError::TooLong{}));
    parts.push_back(std::move(**r));
  }
  if (parts.size() == 1) co_return std::move(parts.front());
  std::vector<std::uint8_t> all;
  all.reserve(total);
  for (const auto& p : parts) all.insert(all.end(), p.data(), p.data() + p.size());
  co_return Bytes::from_vector(std::move(all));
}

// recv_stopped_ is set before the wake, so that a parked reader finds a failure. The count of
// dropped bytes goes to stream_stop, as no read will report them any more.
std::expected<void, ClosedStream> StreamCore::stop(std::uint64_t code) {
  std::lock_guard g(conn_->mu());
  std::uint64_t discarded = 0;
  {
    std::lock_guard rx(rx_mu_);
    if (!can_recv_ || recv_stopped_) return std::unexpected(ClosedStream{});
    recv_stopped_ = true;
    discarded = buffered_;
    discard_buffered();
    readers_.wake_all();
  }
  if (!conn_->is_closed() && !transport_closed_) conn_->stream_stop(*this, code, discarded);
  return {};
}

// Finishes a direction that was not ended otherwise. Whichever of release_send and release_recv
// comes second gives the stream up; the shared mutex ensures that just one of them does.
void StreamCore::release_send() {
  std::lock_guard g(conn_->mu());
  if (send_released_) return;
  send_released_ = true;
  if (!fin_req_ && !send_reset_ && !stop_code_ && !write_closed_ && !conn_->is_closed() && !transport_closed_) {
    fin_req_ = true;
    conn_->stream_send_ready(*this);
  }
  if (recv_released_) conn_->stream_released(*this);
}

void StreamCore::release_recv() {
  std::lock_guard g(conn_->mu());
  if (recv_released_) return;
  recv_released_ = true;
  bool stop_it = false;
  std::uint64_t discarded = 0;
  {
    std::lock_guard rx(rx_mu_);
    // An end that has arrived does not count while bytes before it are unread: dropping the handle
    // then still stops the stream.
    const bool ended = fin_received_ && buffered_ == 0;
    if (!recv_stopped_ && !ended && !peer_reset_ && !conn_->is_closed() && !transport_closed_) {
      recv_stopped_ = true;
      stop_it = true;
    } else if (buffered_ > 0) {
      // Unread bytes are left although no stop is due, as after the transport closed the stream.
      // stream_stop is still called to pass on how many were dropped.
      stop_it = !conn_->is_closed();
    }
    discarded = buffered_;
    if (discarded > 0) discard_buffered();
  }
  if (stop_it) conn_->stream_stop(*this, 0, discarded);
  if (send_released_) conn_->stream_released(*this);
}

// Does not move the position; mark_sent does. Only the first span starts inside a block: with
// blocks of 10, 8 and 5, unsent_idx_ 1 and unsent_off_ 3, the spans have 5 and 5 bytes.
std::size_t StreamCore::unsent_spans(std::span<const std::uint8_t>* out, std::size_t max) const {
  std::size_t n = 0;
  std::size_t off = unsent_off_;
  for (std::size_t i = unsent_idx_; i < sq_.size() && n < max; ++i, off = 0) {
    out[n++] = sq_[i].span().subspan(off);
  }
  return n;
}

// n must not exceed the unsent bytes, or the index runs past sq_. With 5 bytes left in a block, an
// n of 7 ends 2 bytes into the next.
void StreamCore::mark_sent(std::size_t n, bool fin) {
  sent_ += n;
  while (n > 0) {
    const std::size_t avail = sq_[unsent_idx_].size() - unsent_off_;
    if (n >= avail) {
      n -= avail;
      ++unsent_idx_;
      unsent_off_ = 0;
    } else {
      unsent_off_ += n;
      n = 0;
    }
  }
  if (fin) fin_sent_ = true;
}

void StreamCore::on_acked(std::uint64_t end, bool defer_wake) {
  if (end <= acked_) return;
  acked_ = std::min(end, enq_);
  // A block is freed only when acknowledged to its last byte: with sq_base_ 100 and a front block
  // of 50, at 150 but not at 149. unsent_idx_ counts from the front, so it drops with each block.
  while (!sq_.empty() && sq_base_ + sq_.front().size() <= acked_ && unsent_idx_ > 0) {
    sq_base_ += sq_.front().size();
    sq_.pop_front();
    --unsent_idx_;
  }
  // A writer waits for room. Woken by every acknowledgement it would queue a sliver each
  // time; it is woken once a quarter of what a stream may hold is free.
  const std::uint64_t limit = conn_->send_buffer_limit_;
  if (enq_ - acked_ > limit - limit / 4) return;
  if (defer_wake) {
    if (!writers_.empty()) writers_deferred_ = true;
  } else {
    writers_.wake_all();
  }
}

void StreamCore::on_stopped() { stop_pending_ = true; }

// Ends a stop that brought no code; without this step its writers could stay parked.
void StreamCore::on_stop_settled() {
  if (!stop_pending_ || stop_code_) return;
  write_closed_ = true;
  writers_.wake_all();
}

// The first code stays. After our reset, or once the end and all data are acknowledged, there is
// nothing left to stop.
void StreamCore::on_peer_stop(std::uint64_t code) {
  if (!can_send_ || send_reset_ || stop_code_ || (fin_sent_ && acked_ >= enq_)) return;
  stop_code_ = code;
  writers_.wake_all();
}

// Treats the queued bytes as sent and acknowledged. mark_sent must come first, because on_acked
// frees only blocks before unsent_idx_.
void StreamCore::swallow_unsent() {
  const std::uint64_t n = enq_ - sent_;
  if (n > 0) mark_sent(static_cast<std::size_t>(n), false);
  on_acked(enq_);
}

// With a target of 10 that holds 4, a frame of 9 gives 6 bytes to the reader and 3 to rq_. The 6
// are reported as consumed here and returned; the 3 are reported when they are read.
std::size_t StreamCore::on_data(const std::uint8_t* p, std::size_t n, bool fin, bool defer_wake) {
  if (!can_recv_ || recv_stopped_ || peer_reset_) return 0;
  std::unique_lock rx(rx_mu_);
  std::size_t direct = 0;
  // Only with an empty buffer, or newer bytes would overtake older ones.
  if (n > 0 && target_ != nullptr && buffered_ == 0) {
    direct = std::min(n, target_->cap - target_->filled);
    std::memcpy(target_->p + target_->filled, p, direct);
    target_->filled += direct;
    p += direct;
    n -= direct;
  }
  if (n > 0) {
    // A frame is a packet's worth at most: packed into blocks, so that
    // receiving costs one allocation per block instead of one per frame.
    if (rq_.empty() || rq_.back().capacity() - rq_.back().size() < n) {
      rq_.emplace_back();
      rq_.back().reserve(std::max<std::size_t>(n, receive_block_size));
    }
    // Appended, not resized then copied over: a block is not zeroed first.
    rq_.back().insert(rq_.back().end(), p, p + n);
    buffered_ += n;
  }
  if (fin) fin_received_ = true;
  // n now counts only buffered bytes. A partly filled read_exact target lets its reader sleep on
  // unless the stream ends.
  if (target_ == nullptr || target_->filled >= target_->wake_at || fin || n > 0) {
    if (defer_wake) {
      wake_deferred_ = true;
    } else {
      readers_.wake_all();
    }
  }
  rx.unlock();
  if (direct) conn_->stream_consumed(*this, direct);
  return direct;
}

// Hands the waiting operations to the caller, whose task it is to wake them. The flags are
// cleared, so a second call adds nothing.
void StreamCore::take_deferred_wakes(std::vector<std::shared_ptr<ParkedOp>>& out) {
  if (std::exchange(wake_deferred_, false)) {
    std::lock_guard rx(rx_mu_);
    readers_.take_all(out);
  }
  if (std::exchange(writers_deferred_, false)) writers_.take_all(out);
}

// Gives the number of unread bytes dropped, for the caller to account for. A reset after the end
// has arrived is ignored, so a complete stream stays readable.
std::uint64_t StreamCore::on_peer_reset(std::uint64_t code) {
  std::lock_guard rx(rx_mu_);
  if (fin_received_ || peer_reset_) return 0;
  peer_reset_ = code;
  const std::uint64_t dropped = buffered_;
  discard_buffered();
  readers_.wake_all();
  return dropped;
}

// Readers get a copy of the reason under rx_mu_ and need not take the connection's mutex; writers
// read it from the connection. Buffered bytes stay readable.
void StreamCore::on_conn_closed(const ConnectionError& why) {
  {
    std::lock_guard rx(rx_mu_);
    if (!rx_closed_) rx_closed_ = why;
    readers_.wake_all();
  }
  writers_.wake_all();
}

void StreamCore::on_transport_closed(std::optional<std::uint64_t> code) {
  transport_closed_ = true;
  const bool send_complete = fin_sent_ && acked_ >= enq_;
  if (can_send_ && !send_complete && !send_reset_ && !stop_code_) {
    // The send side ended on the wire without being finished and acknowledged, and not by a
    // reset of ours: the peer stopped it.
    write_closed_ = true;
    if (code) stop_code_ = code;
  }
  // Queued data is let go, since it can no longer be sent; received bytes stay for the reader.
  sq_.clear();
  unsent_idx_ = 0;
  unsent_off_ = 0;
  sq_base_ = enq_;
  writers_.wake_all();
  std::lock_guard rx(rx_mu_);
  readers_.wake_all();
}

// =============================================================================================
// ConnCore

ConnCore::ConnCore(std::mutex& mu, std::shared_ptr<const void> owner, bool is_client)
    : mu_(mu), owner_(std::move(owner)), stable_id_(next_stable_id.fetch_add(1)), is_client_(is_client) {}

ConnCore::~ConnCore() = default;

void ConnCore::set_identity(NodeId remote, std::string alpn) {
  remote_ = remote;
  alpn_ = std::move(alpn);
}

// Takes no lock, like add_stream, forget_stream and push_incoming: the caller must hold mu_.
std::shared_ptr<StreamCore> ConnCore::find_stream(std::int64_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

std::shared_ptr<StreamCore> ConnCore::add_stream(std::int64_t id, bool can_send, bool can_recv) {
  auto s = std::make_shared<StreamCore>(shared_from_this(), id, can_send, can_recv);
  // set_closed tells only the streams it finds in the map, so one added later is told here.
  if (closed_) s->on_conn_closed(*closed_);
  streams_[id] = s;
  return s;
}

// Stream and connection hold shared pointers to each other; removing the entry breaks that cycle
// so that both can be freed.
void ConnCore::forget_stream(std::int64_t id) { streams_.erase(id); }

void ConnCore::push_incoming(std::shared_ptr<StreamCore> s) {
  incoming_.push_back(std::move(s));
  acceptors_.wake_one();
}

std::size_t ConnCore::open_stream_count() const {
  std::lock_guard g(mu_);
  return streams_.size();
}

asio::awaitable<std::expected<std::shared_ptr<StreamCore>, ConnectionError>> ConnCore::open_stream(bool bidi) {
  auto self = shared_from_this();
  for (;;) {
    {
      std::lock_guard g(mu_);
      if (closed_) co_return std::unexpected(*closed_);
      if (auto s = try_open_stream(bidi)) co_return s;
    }
    // Woken when the peer allows more streams or the connection ends.
    const bool ok = co_await park_unless(self, mu_, openers_, [this] { return closed_.has_value(); });
    if (!ok) co_return std::unexpected(ConnectionError(ConnectionError::LocallyClosed{}));
  }
}

// Streams already queued are handed out before the close reason is given.
asio::awaitable<std::expected<std::shared_ptr<StreamCore>, ConnectionError>> ConnCore::accept_bi() {
  auto self = shared_from_this();
  for (;;) {
    {
      std::lock_guard g(mu_);
      if (!incoming_.empty()) {
        auto s = std::move(incoming_.front());
        incoming_.pop_front();
        co_return s;
      }
      if (closed_) co_return std::unexpected(*closed_);
    }
    const bool ok = co_await park_unless(self, mu_, acceptors_,
                                         [this] { return !incoming_.empty() || closed_.has_value(); });
    if (!ok) co_return std::unexpected(ConnectionError(ConnectionError::LocallyClosed{}));
  }
}

// The first close decides; a later code or reason is ignored.
void ConnCore::close(std::uint64_t code, std::string_view reason) {
  std::lock_guard g(mu_);
  if (closed_) return;
  do_close(code, reason);
}

void ConnCore::handles_dropped() {
  std::lock_guard g(mu_);
  if (closed_) return;
  do_close(0, "");
}

asio::awaitable<ConnectionError> ConnCore::closed() {
  auto self = shared_from_this();
  for (;;) {
    {
      std::lock_guard g(mu_);
      if (closed_) co_return *closed_;
    }
    const bool ok = co_await park_unless(self, mu_, close_waiters_, [this] { return closed_.has_value(); });
    if (!ok) co_return ConnectionError(ConnectionError::LocallyClosed{});
  }
}

std::optional<ConnectionError> ConnCore::close_reason() const {
  std::lock_guard g(mu_);
  return closed_;
}

std::vector<PathInfo> ConnCore::paths() const {
  std::lock_guard g(mu_);
  return snapshot_paths();
}

// The list holds weak pointers, so dropping the returned subscription ends it. After a close
// set_closed will not run again, so the subscription is marked ended here, or its reader would
// wait for good.
std::shared_ptr<PathSub> ConnCore::subscribe_paths() {
  std::lock_guard g(mu_);
  auto sub = std::make_shared<PathSub>();
  if (closed_) sub->ended = true;
  std::erase_if(subs_, [](const auto& w) { return w.expired(); });
  subs_.push_back(sub);
  return sub;
}

asio::awaitable<std::optional<PathEvent>> ConnCore::next_path_event(std::shared_ptr<PathSub> sub) {
  auto self = shared_from_this();
  for (;;) {
    {
      std::lock_guard g(mu_);
      if (!sub->events.empty()) {
        PathEvent e = std::move(sub->events.front());
        sub->events.pop_front();
        co_return e;
      }
      if (sub->ended) co_return std::nullopt;
    }
    const bool ok = co_await park_unless(self, mu_, sub->waiters,
                                         [&sub] { return !sub->events.empty() || sub->ended; });
    if (!ok) co_return std::nullopt;
  }
}

void ConnCore::emit_path_event(const PathEvent& e) {
  for (auto& w : subs_) {
    auto sub = w.lock();
    if (!sub || sub->ended) continue;
    if (sub->events.size() >= max_queued_path_events) sub->events.pop_front();
    sub->events.push_back(e);
    sub->waiters.wake_all();
  }
}

// Needs mu_. The reason is stored before the wakes, because woken operations look at closed_ to
// decide how to end. All acceptors are woken, not one, as each must return.
void ConnCore::set_closed(ConnectionError why) {
  if (closed_) return;
  closed_ = std::move(why);
  for (auto& [id, s] : streams_) s->on_conn_closed(*closed_);
  acceptors_.wake_all();
  openers_.wake_all();
  close_waiters_.wake_all();
  for (auto& w : subs_) {
    if (auto sub = w.lock()) {
      sub->ended = true;
      sub->waiters.wake_all();
    }
  }
}

}  // namespace platform::net::detail
