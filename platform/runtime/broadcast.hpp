// broadcast: every value sent reaches every receiver that exists when it is
// sent.
//
// The channel keeps the last `capacity` values. A receiver that falls further
// behind loses the oldest ones: its next receive reports `lagged` with how
// many it missed, and the one after continues with the oldest value still
// kept. Senders are copyable and counted; once all are gone, receivers drain
// what is kept for them and then receive `closed`. `send` fails, handing the
// value back, when no receiver exists. Values are copied out to each receiver.
//
// Threading: thread-safe; each end object belongs to one owner.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include <asio/awaitable.hpp>

#include "platform/runtime/waiter.hpp"

namespace platform::runtime::broadcast {

struct RecvError {
  enum class Kind { closed, lagged };
  Kind kind;
  std::uint64_t skipped = 0;  // for lagged: how many values were lost
  bool is_closed() const { return kind == Kind::closed; }
  bool is_lagged() const { return kind == Kind::lagged; }
};

struct TryRecvError {
  enum class Kind { empty, closed, lagged };
  Kind kind;
  std::uint64_t skipped = 0;
};

namespace detail {

template <class T>
struct State {
  explicit State(std::size_t cap) : capacity(cap) {}
  std::mutex m;
  std::deque<T> buf;
  std::uint64_t head = 0;  // sequence number of buf.front()
  const std::size_t capacity;
  std::size_t senders = 1;
  std::size_t receivers = 0;
  runtime::detail::WaitList waiters;

  std::uint64_t tail() const { return head + buf.size(); }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {}
  Sender(const Sender& o) : st_(o.st_) {
    std::lock_guard lock(st_->m);
    ++st_->senders;
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Sender() {
    if (!st_) return;
    std::lock_guard lock(st_->m);
    if (--st_->senders == 0) st_->waiters.wake_all();
  }

  // Sends to every current receiver and answers how many there are; gives
  // the value back when there is none.
  std::expected<std::size_t, T> send(T value) {
    std::lock_guard lock(st_->m);
    if (st_->receivers == 0) return std::unexpected(std::move(value));
    st_->buf.push_back(std::move(value));
    if (st_->buf.size() > st_->capacity) {
      st_->buf.pop_front();
      ++st_->head;
    }
    st_->waiters.wake_all();
    return st_->receivers;
  }

  // A receiver that gets the values sent from now on.
  Receiver<T> subscribe() const { return Receiver<T>(st_); }
  std::size_t receiver_count() const {
    std::lock_guard lock(st_->m);
    return st_->receivers;
  }
  // Values kept.
  std::size_t len() const {
    std::lock_guard lock(st_->m);
    return st_->buf.size();
  }

 private:
  std::shared_ptr<detail::State<T>> st_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {
    std::lock_guard lock(st_->m);
    ++st_->receivers;
    next_ = st_->tail();
  }
  Receiver(Receiver&& o) noexcept : st_(std::move(o.st_)), next_(o.next_) {}
  Receiver& operator=(Receiver&& o) noexcept {
    std::swap(st_, o.st_);
    std::swap(next_, o.next_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (!st_) return;
    std::lock_guard lock(st_->m);
    --st_->receivers;
  }

  // A new receiver that gets the values sent from now on.
  Receiver resubscribe() const { return Receiver(st_); }

  asio::awaitable<std::expected<T, RecvError>> recv() {
    for (;;) {
      if (auto r = try_take()) co_return std::move(*r);
      co_await runtime::detail::park([this](const runtime::detail::WaiterPtr& w) { return park_on(w); });
    }
  }

  std::expected<T, TryRecvError> try_recv() {
    if (auto r = try_take()) {
      if (*r) return std::move(**r);
      return std::unexpected(
          TryRecvError{r->error().is_closed() ? TryRecvError::Kind::closed : TryRecvError::Kind::lagged,
                       r->error().skipped});
    }
    return std::unexpected(TryRecvError{TryRecvError::Kind::empty, 0});
  }

  // Values sent that this receiver has not received yet (of those kept).
  std::size_t len() const {
    std::lock_guard lock(st_->m);
    return static_cast<std::size_t>(st_->tail() - std::max(next_, st_->head));
  }

  // Select branch parts.
  std::optional<std::expected<T, RecvError>> try_take() {
    std::lock_guard lock(st_->m);
    if (next_ < st_->head) {
      const std::uint64_t skipped = st_->head - next_;
      next_ = st_->head;
      return std::expected<T, RecvError>(std::unexpect, RecvError{RecvError::Kind::lagged, skipped});
    }
    if (next_ < st_->tail()) {
      T v = st_->buf[static_cast<std::size_t>(next_ - st_->head)];
      ++next_;
      return std::expected<T, RecvError>(std::move(v));
    }
    if (st_->senders == 0) return std::expected<T, RecvError>(std::unexpect, RecvError{RecvError::Kind::closed, 0});
    return std::nullopt;
  }
  bool park_on(const runtime::detail::WaiterPtr& w) {
    std::lock_guard lock(st_->m);
    if (next_ < st_->tail() || st_->senders == 0) return false;
    st_->waiters.add(w);
    return true;
  }

 private:
  std::shared_ptr<detail::State<T>> st_;
  std::uint64_t next_ = 0;
};

// A channel that keeps the last `capacity` values (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("broadcast channel capacity must be at least 1");
  auto st = std::make_shared<detail::State<T>>(capacity);
  Receiver<T> rx(st);
  return {Sender<T>(st), std::move(rx)};
}

}  // namespace platform::runtime::broadcast
