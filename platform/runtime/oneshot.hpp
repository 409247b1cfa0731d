// oneshot: a channel for exactly one value, from one sender to one receiver.
//
// `send` consumes the sender and fails, giving the value back, when the
// receiver is gone (dropped or closed). Dropping the sender without sending
// ends the receive with nullopt. Receiving is cancellation-safe: a receive
// that is cancelled (or a select branch that loses) leaves the value in the
// channel.
//
// Threading: the two ends may live on different threads; each end belongs to
// one owner at a time.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "platform/runtime/take_or_park.hpp"
#include "platform/runtime/waiter.hpp"

namespace platform::runtime::oneshot {

enum class TryRecvError {
  empty,   // nothing sent yet
  closed,  // the sender is gone without sending, or the value was taken
};

namespace detail {

template <class T>
struct State {
  std::mutex m;
  std::optional<T> value;
  bool sender_done = false;  // sent or dropped
  bool receiver_gone = false;
  bool taken = false;
  runtime::detail::WaitList rx_waiters;
  runtime::detail::WaitList closed_waiters;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Sender() { drop(); }

  bool valid() const { return st_ != nullptr; }

  // Delivers `value`; gives it back when the receiver is gone. Consumes the
  // sender.
  std::expected<void, T> send(T value) {
    auto st = std::move(st_);
    if (!st) return std::unexpected(std::move(value));
    runtime::detail::Wakes wakes;
    std::lock_guard lock(st->m);
    st->sender_done = true;
    if (st->receiver_gone) return std::unexpected(std::move(value));
    st->value.emplace(std::move(value));
    st->rx_waiters.take_all(wakes);
    return {};
  }

  // The receiver is gone: a send would fail.
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lock(st_->m);
    return st_->receiver_gone;
  }

  // Waits until the receiver is gone (lets a worker stop work nobody wants).
  asio::awaitable<void> closed() const {
    auto st = st_;
    if (!st) co_return;
    co_await runtime::detail::park([&](const runtime::detail::WaiterPtr& w) {
      std::lock_guard lock(st->m);
      if (st->receiver_gone) return false;
      st->closed_waiters.add(w);
      return true;
    });
  }

 private:
  void drop() {
    auto st = std::move(st_);
    if (!st) return;
    runtime::detail::Wakes wakes;
    std::lock_guard lock(st->m);
    st->sender_done = true;
    st->rx_waiters.take_all(wakes);
  }
  std::shared_ptr<detail::State<T>> st_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // The value, or nullopt when the sender is gone without sending.
  asio::awaitable<std::optional<T>> recv() { return runtime::detail::take_or_park<std::optional<T>>(*this); }

  // As recv(), blocking the calling thread; never on a worker thread.
  std::optional<T> blocking_recv() { return runtime::detail::take_or_block<std::optional<T>>(*this); }

  std::expected<T, TryRecvError> try_recv() {
    if (!st_) return std::unexpected(TryRecvError::closed);
    std::lock_guard lock(st_->m);
    if (st_->value) {
      st_->taken = true;
      T v = std::move(*st_->value);
      st_->value.reset();
      return v;
    }
    return std::unexpected(st_->sender_done ? TryRecvError::closed : TryRecvError::empty);
  }

  // Refuses the value from now on (a later send fails); one already sent can
  // still be received.
  void close() {
    if (!st_) return;
    std::lock_guard lock(st_->m);
    st_->receiver_gone = true;
    st_->closed_waiters.wake_all();
  }

  // Select branch parts: a ready outcome (value or ended), or registration.
  using Taken = runtime::detail::Poll<std::optional<T>>;
  Taken try_take() {
    if (!st_) return Taken::of(std::nullopt);
    std::lock_guard lock(st_->m);
    if (st_->value) {
      st_->taken = true;
      std::optional<T> v(std::move(*st_->value));
      st_->value.reset();
      return Taken::of(std::move(v));
    }
    if (st_->sender_done) return Taken::of(std::nullopt);
    return Taken::none();
  }
  bool park_on(const runtime::detail::WaiterPtr& w) {
    if (!st_) return false;
    std::lock_guard lock(st_->m);
    if (st_->value || st_->sender_done) return false;
    st_->rx_waiters.add(w);
    return true;
  }

 private:
  void drop() {
    if (!st_) return;
    std::optional<T> dropped;
    {
      std::lock_guard lock(st_->m);
      st_->receiver_gone = true;
      dropped = std::move(st_->value);
      st_->value.reset();
      st_->closed_waiters.wake_all();
    }
    st_.reset();
  }
  std::shared_ptr<detail::State<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto st = std::make_shared<detail::State<T>>();
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace platform::runtime::oneshot
