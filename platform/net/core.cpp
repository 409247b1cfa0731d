#include "platform/net/core.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
#include <utility>

namespace platform::net::detail {

namespace {

std::atomic<std::uint64_t> next_stable_id{1};
constexpr std::size_t max_queued_path_events = 256;

}  // namespace

// =============================================================================================
// StreamCore

StreamCore::StreamCore(std::shared_ptr<ConnCore> conn, std::int64_t id, bool can_send, bool can_recv)
    : conn_(std::move(conn)), id_(id), can_send_(can_send), can_recv_(can_recv) {
  if (!can_send_) send_released_ = true;
  if (!can_recv_) recv_released_ = true;
}

std::optional<WriteError> StreamCore::write_failure() const {
  if (!can_send_ || send_reset_ || fin_req_) return WriteError(WriteError::ClosedStream{});
  if (stop_code_) return WriteError(WriteError::Stopped{*stop_code_});
  if (write_closed_) return WriteError(WriteError::Stopped{0});
  if (const auto& c = conn_->closed_reason_locked()) return WriteError(WriteError::ConnectionLost{*c});
  return std::nullopt;
}

std::optional<ReadError> StreamCore::read_failure() const {
  if (peer_reset_) return ReadError(ReadError::Reset{*peer_reset_});
  if (!can_recv_ || recv_stopped_) return ReadError(ReadError::ClosedStream{});
  if (const auto& c = conn_->closed_reason_locked()) return ReadError(ReadError::ConnectionLost{*c});
  return std::nullopt;
}

asio::awaitable<std::expected<void, WriteError>> StreamCore::write_all(Bytes data) {
  std::vector<Bytes> one;
  one.push_back(std::move(data));
  co_return co_await write_chunks(std::move(one));
}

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

std::expected<void, ClosedStream> StreamCore::finish() {
  std::lock_guard g(conn_->mu());
  if (!can_send_ || fin_req_ || send_reset_ || conn_->is_closed()) return std::unexpected(ClosedStream{});
  if (stop_code_ || write_closed_) return std::unexpected(ClosedStream{});
  fin_req_ = true;
  conn_->stream_send_ready(*this);
  return {};
}

std::expected<void, ClosedStream> StreamCore::reset(std::uint64_t code) {
  std::lock_guard g(conn_->mu());
  if (!can_send_ || send_reset_ || conn_->is_closed() || transport_closed_) return std::unexpected(ClosedStream{});
  if (fin_sent_ && acked_ == enq_) return std::unexpected(ClosedStream{});
  send_reset_ = true;
  if (!stop_code_ && !write_closed_) conn_->stream_reset(*this, code);
  writers_.wake_all();
  return {};
}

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
  if (done) conn_->stream_consumed(*this, done);
  return done;
}

Bytes StreamCore::take_front(std::size_t max) {
  auto& front = rq_.front();
  // A block is handed over whole only when it is at least half full, so a
  // reader taking small pieces holds no mostly empty blocks.
  if (rq_off_ == 0 && front.size() <= max && 2 * front.size() >= front.capacity()) {
    Bytes out = Bytes::from_vector(std::move(front));
    rq_.pop_front();
    buffered_ -= out.size();
    conn_->stream_consumed(*this, out.size());
    return out;
  }
  std::vector<std::uint8_t> part(std::min<std::uint64_t>(max, front.size() - rq_off_));
  take_buffered(part.data(), part.size());
  return Bytes::from_vector(std::move(part));
}

void StreamCore::discard_buffered() {
  rq_.clear();
  rq_off_ = 0;
  buffered_ = 0;
}

asio::awaitable<std::expected<std::optional<std::size_t>, ReadError>> StreamCore::read(
    std::span<std::uint8_t> buf) {
  auto self = shared_from_this();
  std::mutex& mu = conn_->mu();
  for (;;) {
    Target target{buf.data(), buf.size(), 0, 1};
    {
      std::lock_guard g(mu);
      if (!can_recv_ || recv_stopped_) co_return std::unexpected(ReadError(ReadError::ClosedStream{}));
      if (target_ != nullptr) co_return std::unexpected(ReadError(ReadError::ClosedStream{}));
      if (buf.empty()) co_return std::optional<std::size_t>(0);
      if (buffered_ > 0) co_return std::optional<std::size_t>(take_buffered(buf.data(), buf.size()));
      if (fin_received_) co_return std::optional<std::size_t>{};
      if (auto f = read_failure()) co_return std::unexpected(*f);
      target_ = &target;
    }
    const bool ok = co_await park_unless(self, mu, readers_, [this, &target] {
      return target.filled > 0 || buffered_ > 0 || fin_received_ || read_failure().has_value();
    });
    std::lock_guard g(mu);
    target_ = nullptr;
    if (target.filled > 0) co_return std::optional<std::size_t>(target.filled);
    if (!ok) co_return std::unexpected(ReadError(ReadError::ClosedStream{}));
  }
}

asio::awaitable<std::expected<void, ReadExactError>> StreamCore::read_exact(std::span<std::uint8_t> buf) {
  auto self = shared_from_this();
  std::mutex& mu = conn_->mu();
  std::size_t filled = 0;
  for (;;) {
    Target target{buf.data(), buf.size(), 0, buf.size()};
    {
      std::lock_guard g(mu);
      if (!can_recv_ || recv_stopped_ || target_ != nullptr) {
        co_return std::unexpected(ReadExactError(ReadError(ReadError::ClosedStream{})));
      }
      // Taking can make the sender deliver more at once (and its end): take until empty.
      while (buffered_ > 0 && filled < buf.size()) filled += take_buffered(buf.data() + filled, buf.size() - filled);
      if (filled == buf.size()) co_return std::expected<void, ReadExactError>{};
      if (fin_received_) co_return std::unexpected(ReadExactError(ReadExactError::FinishedEarly{filled}));
      if (auto f = read_failure()) co_return std::unexpected(ReadExactError(*f));
      target.filled = filled;
      target_ = &target;
    }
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
  if (max == 0) {
    std::lock_guard g(conn_->mu());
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

asio::awaitable<std::expected<std::vector<Bytes>, ReadError>> StreamCore::take_blocks(std::size_t max,
                                                                                       std::size_t most_blocks) {
  auto self = shared_from_this();
  std::mutex& mu = conn_->mu();
  for (;;) {
    {
      std::lock_guard g(mu);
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
    if (total > limit) co_return std::unexpected(ReadToEndError(ReadToEndError::TooLong{}));
    parts.push_back(std::move(**r));
  }
  if (parts.size() == 1) co_return std::move(parts.front());
  std::vector<std::uint8_t> all;
  all.reserve(total);
  for (const auto& p : parts) all.insert(all.end(), p.data(), p.data() + p.size());
  co_return Bytes::from_vector(std::move(all));
}

std::expected<void, ClosedStream> StreamCore::stop(std::uint64_t code) {
  std::lock_guard g(conn_->mu());
  if (!can_recv_ || recv_stopped_) return std::unexpected(ClosedStream{});
  recv_stopped_ = true;
  const std::uint64_t discarded = buffered_;
  discard_buffered();
  if (!conn_->is_closed() && !transport_closed_) conn_->stream_stop(*this, code, discarded);
  readers_.wake_all();
  return {};
}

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
  const bool ended = fin_received_ && buffered_ == 0;
  if (!recv_stopped_ && !ended && !peer_reset_ && !conn_->is_closed() && !transport_closed_) {
    recv_stopped_ = true;
    const std::uint64_t discarded = buffered_;
    discard_buffered();
    conn_->stream_stop(*this, 0, discarded);
  } else if (buffered_ > 0) {
    const std::uint64_t discarded = buffered_;
    discard_buffered();
    if (!conn_->is_closed()) conn_->stream_stop(*this, 0, discarded);
  }
  if (send_released_) conn_->stream_released(*this);
}

std::size_t StreamCore::unsent_spans(std::span<const std::uint8_t>* out, std::size_t max) const {
  std::size_t n = 0;
  std::size_t off = unsent_off_;
  for (std::size_t i = unsent_idx_; i < sq_.size() && n < max; ++i, off = 0) {
    out[n++] = sq_[i].span().subspan(off);
  }
  return n;
}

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

void StreamCore::on_stop_settled() {
  if (!stop_pending_ || stop_code_) return;
  write_closed_ = true;
  writers_.wake_all();
}

void StreamCore::on_peer_stop(std::uint64_t code) {
  if (!can_send_ || send_reset_ || stop_code_ || (fin_sent_ && acked_ >= enq_)) return;
  stop_code_ = code;
  writers_.wake_all();
}

void StreamCore::swallow_unsent() {
  const std::uint64_t n = enq_ - sent_;
  if (n > 0) mark_sent(static_cast<std::size_t>(n), false);
  on_acked(enq_);
}

std::size_t StreamCore::on_data(const std::uint8_t* p, std::size_t n, bool fin, bool defer_wake) {
  if (!can_recv_ || recv_stopped_ || peer_reset_) return 0;
  std::size_t direct = 0;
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
  if (direct) conn_->stream_consumed(*this, direct);
  if (target_ == nullptr || target_->filled >= target_->wake_at || fin || n > 0) {
    if (defer_wake) {
      wake_deferred_ = true;
    } else {
      readers_.wake_all();
    }
  }
  return direct;
}

void StreamCore::take_deferred_wakes(std::vector<std::shared_ptr<ParkedOp>>& out) {
  if (std::exchange(wake_deferred_, false)) readers_.take_all(out);
  if (std::exchange(writers_deferred_, false)) writers_.take_all(out);
}

std::uint64_t StreamCore::on_peer_reset(std::uint64_t code) {
  if (fin_received_ || peer_reset_) return 0;
  peer_reset_ = code;
  const std::uint64_t dropped = buffered_;
  discard_buffered();
  readers_.wake_all();
  return dropped;
}

void StreamCore::on_conn_closed() {
  readers_.wake_all();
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
  sq_.clear();
  unsent_idx_ = 0;
  unsent_off_ = 0;
  sq_base_ = enq_;
  writers_.wake_all();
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

std::shared_ptr<StreamCore> ConnCore::find_stream(std::int64_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

std::shared_ptr<StreamCore> ConnCore::add_stream(std::int64_t id, bool can_send, bool can_recv) {
  auto s = std::make_shared<StreamCore>(shared_from_this(), id, can_send, can_recv);
  streams_[id] = s;
  return s;
}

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

void ConnCore::set_closed(ConnectionError why) {
  if (closed_) return;
  closed_ = std::move(why);
  for (auto& [id, s] : streams_) s->on_conn_closed();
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
