// mpsc: multi-producer, single-consumer FIFO channels, bounded or unbounded.
//
// Ends close by ownership. Senders are copyable and counted; when the last
// one is dropped, the receiver drains what is queued and then receives
// nullopt. When the receiver is dropped, queued values are dropped with it and
// every send fails, giving its value back (`Receiver::close()` refuses further
// sends but lets the receiver drain). A `WeakSender` does not keep the channel
// open; `upgrade()` gives a sender while some strong sender lives.
//
// A bounded channel holds at most `max_capacity()` values: `send` waits for
// room, `try_send` fails with `full` instead. `len()` is the number queued,
// `capacity()` the room left. A producer of runs of values waits with
// `half_room()` until the receiver has taken half the channel, then queues
// with `try_send`: it is woken once per half a channel instead of once per
// value taken.
//
// Receiving is cancellation-safe: a receive that is cancelled (or loses a
// select) has taken nothing. A send that is cancelled while waiting for room
// drops its value.
//
// Threading: every end may be used from any thread; one end object belongs to
// one owner at a time (copy a sender to share it).
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

#include "platform/runtime/take_or_park.hpp"
#include "platform/runtime/waiter.hpp"

namespace platform::runtime::mpsc {

// A send to a channel whose receiver is gone; holds the value.
template <class T>
struct SendError {
  T value;
};

template <class T>
struct TrySendError {
  enum class Kind { full, closed };
  Kind kind;
  T value;
  bool is_full() const { return kind == Kind::full; }
  bool is_closed() const { return kind == Kind::closed; }
};

enum class TryRecvError {
  empty,         // nothing queued, senders remain
  disconnected,  // nothing queued and nothing more can come
};

namespace detail {

template <class T>
struct Channel {
  explicit Channel(std::size_t cap) : max(cap) {}
  std::mutex m;
  std::deque<T> queue;
  const std::size_t max;
  std::size_t senders = 1;
  bool rx_closed = false;
  runtime::detail::WaitList rx_waiters;
  runtime::detail::WaitList tx_waiters;      // senders waiting for room
  runtime::detail::WaitList half_waiters;    // senders waiting for half the room
  runtime::detail::WaitList closed_waiters;  // Sender::closed()

  void add_sender() {
    std::lock_guard lock(m);
    ++senders;
  }
  void drop_sender() {
    runtime::detail::Wakes wakes;
    std::lock_guard lock(m);
    if (--senders == 0) rx_waiters.take_all(wakes);
  }
  bool try_upgrade() {
    std::lock_guard lock(m);
    if (senders == 0) return false;
    ++senders;
    return true;
  }

  // Under the lock: at most half the channel is queued.
  bool half_free() const { return queue.size() <= max / 2; }

  enum class Push { ok, full, closed };
  // Under the lock; the receiver is woken by `wakes`, after it.
  Push push(T& v, runtime::detail::Wakes& wakes) {
    if (rx_closed) return Push::closed;
    if (queue.size() >= max) return Push::full;
    queue.push_back(std::move(v));
    rx_waiters.take_all(wakes);
    return Push::ok;
  }
};

// Shared by bounded and unbounded senders: the counted reference.
template <class T>
class SenderBase {
 public:
  SenderBase() = default;
  explicit SenderBase(std::shared_ptr<Channel<T>> ch) : ch_(std::move(ch)) {}
  SenderBase(const SenderBase& o) : ch_(o.ch_) {
    if (ch_) ch_->add_sender();
  }
  SenderBase(SenderBase&& o) noexcept = default;
  SenderBase& operator=(const SenderBase& o) {
    if (this != &o) {
      SenderBase copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  SenderBase& operator=(SenderBase&& o) noexcept {
    if (this != &o) {
      drop();
      ch_ = std::move(o.ch_);
    }
    return *this;
  }
  ~SenderBase() { drop(); }

  bool valid() const { return ch_ != nullptr; }

  // The receiver is gone or closed.
  bool is_closed() const {
    if (!ch_) return true;
    std::lock_guard lock(ch_->m);
    return ch_->rx_closed;
  }
  // Waits until the receiver is gone or closed.
  asio::awaitable<void> closed() const {
    auto ch = ch_;
    if (!ch) co_return;
    co_await runtime::detail::park([&](const runtime::detail::WaiterPtr& w) {
      std::lock_guard lock(ch->m);
      if (ch->rx_closed) return false;
      ch->closed_waiters.add(w);
      return true;
    });
  }
  // Select branch parts of `closed()`.
  std::optional<std::monostate> try_take_closed() const {
    if (is_closed()) return std::monostate{};
    return std::nullopt;
  }
  bool park_closed(const runtime::detail::WaiterPtr& w) const {
    if (!ch_) return false;
    std::lock_guard lock(ch_->m);
    if (ch_->rx_closed) return false;
    ch_->closed_waiters.add(w);
    return true;
  }
  std::size_t len() const {
    std::lock_guard lock(ch_->m);
    return ch_->queue.size();
  }
  bool same_channel(const SenderBase& o) const { return ch_ == o.ch_; }

 protected:
  void drop() {
    if (ch_) ch_->drop_sender();
    ch_.reset();
  }
  std::shared_ptr<Channel<T>> ch_;
};

// A sender that does not keep the channel open: `upgrade` gives a `Strong<T>`
// while some strong sender still lives.
template <class T, template <class> class Strong>
class WeakSenderOf {
 public:
  WeakSenderOf() = default;
  explicit WeakSenderOf(std::shared_ptr<Channel<T>> ch) : ch_(std::move(ch)) {}
  std::optional<Strong<T>> upgrade() const {
    if (!ch_ || !ch_->try_upgrade()) return std::nullopt;
    return Strong<T>(ch_);
  }

 private:
  std::shared_ptr<Channel<T>> ch_;
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class UnboundedSender;
template <class T>
using WeakSender = detail::WeakSenderOf<T, Sender>;
template <class T>
using WeakUnboundedSender = detail::WeakSenderOf<T, UnboundedSender>;

template <class T>
class Sender : public detail::SenderBase<T> {
  using Base = detail::SenderBase<T>;

 public:
  using Base::Base;

  // Waits for room, then queues `value`. Fails, giving the value back, when
  // the receiver is gone (also while waiting).
  asio::awaitable<std::expected<void, SendError<T>>> send(T value) {
    auto ch = this->ch_;
    if (!ch) co_return std::unexpected(SendError<T>{std::move(value)});
    for (;;) {
      {
        runtime::detail::Wakes wakes;
        std::lock_guard lock(ch->m);
        switch (ch->push(value, wakes)) {
          case detail::Channel<T>::Push::ok:
            co_return std::expected<void, SendError<T>>();
          case detail::Channel<T>::Push::closed:
            co_return std::unexpected(SendError<T>{std::move(value)});
          case detail::Channel<T>::Push::full:
            break;
        }
      }
      co_await runtime::detail::park([&](const runtime::detail::WaiterPtr& w) { return park_for_room(*ch, w); });
    }
  }

  // As send(), blocking the calling thread; never on a worker thread.
  std::expected<void, SendError<T>> blocking_send(T value) {
    auto ch = this->ch_;
    if (!ch) return std::unexpected(SendError<T>{std::move(value)});
    for (;;) {
      {
        runtime::detail::Wakes wakes;
        std::lock_guard lock(ch->m);
        switch (ch->push(value, wakes)) {
          case detail::Channel<T>::Push::ok:
            return {};
          case detail::Channel<T>::Push::closed:
            return std::unexpected(SendError<T>{std::move(value)});
          case detail::Channel<T>::Push::full:
            break;
        }
      }
      runtime::detail::park_blocking([&](const runtime::detail::WaiterPtr& w) { return park_for_room(*ch, w); });
    }
  }

  // Queues `value` at once, or fails with `full` / `closed`, giving it back.
  std::expected<void, TrySendError<T>> try_send(T value) {
    auto& ch = this->ch_;
    if (!ch) return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::closed, std::move(value)});
    runtime::detail::Wakes wakes;
    std::lock_guard lock(ch->m);
    switch (ch->push(value, wakes)) {
      case detail::Channel<T>::Push::ok:
        return {};
      case detail::Channel<T>::Push::closed:
        return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::closed, std::move(value)});
      case detail::Channel<T>::Push::full:
        break;
    }
    return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::full, std::move(value)});
  }

  // Room left.
  std::size_t capacity() const {
    std::lock_guard lock(this->ch_->m);
    return this->ch_->max - this->ch_->queue.size();
  }
  std::size_t max_capacity() const { return this->ch_->max; }
  // At most half the channel is queued (or the receiver is gone).
  bool has_half_room() const {
    if (!this->ch_) return true;
    std::lock_guard lock(this->ch_->m);
    return this->ch_->rx_closed || this->ch_->half_free();
  }
  // Waits until at most half the channel is queued, or the receiver is gone.
  asio::awaitable<void> half_room() const {
    auto ch = this->ch_;
    if (!ch) co_return;
    co_await runtime::detail::park([&](const runtime::detail::WaiterPtr& w) {
      std::lock_guard lock(ch->m);
      if (ch->rx_closed || ch->half_free()) return false;
      ch->half_waiters.add(w);
      return true;
    });
  }

  WeakSender<T> downgrade() const { return WeakSender<T>(this->ch_); }

 private:
  static bool park_for_room(detail::Channel<T>& ch, const runtime::detail::WaiterPtr& w) {
    std::lock_guard lock(ch.m);
    if (ch.rx_closed || ch.queue.size() < ch.max) return false;
    ch.tx_waiters.add(w);
    return true;
  }
};

template <class T>
class UnboundedSender : public detail::SenderBase<T> {
  using Base = detail::SenderBase<T>;

 public:
  using Base::Base;

  // Queues `value`; fails, giving it back, when the receiver is gone.
  std::expected<void, SendError<T>> send(T value) {
    auto& ch = this->ch_;
    if (!ch) return std::unexpected(SendError<T>{std::move(value)});
    runtime::detail::Wakes wakes;
    std::lock_guard lock(ch->m);
    if (ch->push(value, wakes) != detail::Channel<T>::Push::ok) return std::unexpected(SendError<T>{std::move(value)});
    return {};
  }

  WeakUnboundedSender<T> downgrade() const { return WeakUnboundedSender<T>(this->ch_); }
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::Channel<T>> ch) : ch_(std::move(ch)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      drop();
      ch_ = std::move(o.ch_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  bool valid() const { return ch_ != nullptr; }

  // The next value; nullopt once every sender is gone (or the channel is
  // closed) and the queue is drained.
  asio::awaitable<std::optional<T>> recv() { return runtime::detail::take_or_park<std::optional<T>>(*this); }

  // As recv(), blocking the calling thread; never on a worker thread.
  std::optional<T> blocking_recv() { return runtime::detail::take_or_block<std::optional<T>>(*this); }

  std::expected<T, TryRecvError> try_recv() {
    auto r = try_take();
    if (!r) return std::unexpected(TryRecvError::empty);
    if (!*r) return std::unexpected(TryRecvError::disconnected);
    return std::move(**r);
  }

  // Refuses further sends; what is queued can still be received.
  void close() {
    if (!ch_) return;
    std::lock_guard lock(ch_->m);
    close_locked();
  }

  std::size_t len() const {
    std::lock_guard lock(ch_->m);
    return ch_->queue.size();
  }
  bool is_empty() const { return len() == 0; }
  // Room left (bounded channels; the largest size_t when unbounded).
  std::size_t capacity() const {
    std::lock_guard lock(ch_->m);
    return ch_->max - ch_->queue.size();
  }
  std::size_t max_capacity() const { return ch_->max; }
  // No sender is left (queued values may remain).
  bool is_closed() const {
    std::lock_guard lock(ch_->m);
    return ch_->senders == 0 || ch_->rx_closed;
  }
  std::size_t sender_count() const {
    std::lock_guard lock(ch_->m);
    return ch_->senders;
  }

  // Select branch parts: a ready outcome (a value, or nullopt for ended) or
  // nothing yet; and registration for the next change.
  using Taken = runtime::detail::Poll<std::optional<T>>;
  Taken try_take() {
    if (!ch_) return Taken::of(std::nullopt);
    runtime::detail::Wakes wakes;
    std::lock_guard lock(ch_->m);
    if (!ch_->queue.empty()) {
      std::optional<T> v(std::move(ch_->queue.front()));
      ch_->queue.pop_front();
      ch_->tx_waiters.wake_one();
      if (ch_->half_free()) ch_->half_waiters.take_all(wakes);
      return Taken::of(std::move(v));
    }
    if (ch_->senders == 0 || ch_->rx_closed) return Taken::of(std::nullopt);
    return Taken::none();
  }
  bool park_on(const runtime::detail::WaiterPtr& w) {
    if (!ch_) return false;
    std::lock_guard lock(ch_->m);
    if (!ch_->queue.empty() || ch_->senders == 0 || ch_->rx_closed) return false;
    ch_->rx_waiters.add(w);
    return true;
  }

 private:
  void close_locked() {
    ch_->rx_closed = true;
    ch_->tx_waiters.wake_all();
    ch_->half_waiters.wake_all();
    ch_->closed_waiters.wake_all();
  }
  void drop() {
    if (!ch_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(ch_->m);
      close_locked();
      dropped.swap(ch_->queue);
    }
    ch_.reset();
    // `dropped` goes here, outside the lock: its values may own channel ends.
  }
  std::shared_ptr<detail::Channel<T>> ch_;
};

template <class T>
using UnboundedReceiver = Receiver<T>;

// A bounded channel; `capacity` must be at least 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("mpsc channel capacity must be at least 1");
  auto ch = std::make_shared<detail::Channel<T>>(capacity);
  return {Sender<T>(ch), Receiver<T>(ch)};
}

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto ch = std::make_shared<detail::Channel<T>>(std::numeric_limits<std::size_t>::max());
  return {UnboundedSender<T>(ch), Receiver<T>(ch)};
}

}  // namespace platform::runtime::mpsc
