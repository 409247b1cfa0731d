// The typed channels between a store's clients and its actor.
//
// PENDING: the runtime's own mpsc and oneshot channels replace these once they
// land; the client and the stores use only the operations below.
//
// mpsc: bounded, many senders, one receiver. A sender waits while the channel
// is full; `send` fails once the receiver is gone. The channel ends for the
// receiver when the last sender is dropped (after the items already sent).
// oneshot: one value; `recv` gives nothing when the sender was dropped unused.
//
// Thread-safe: ends may live on different threads; waiters resume on their own
// executors.
#pragma once

#include <cassert>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace quay_blobs::api::channel {

namespace detail {

using Wake = std::move_only_function<void()>;

// Parks the awaiting coroutine; `park` gets the wake function, which resumes it.
template <class Park>
asio::awaitable<void> suspend(Park park) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [park = std::move(park)](auto handler) mutable {
        auto ex = asio::get_associated_executor(handler);
        park(Wake([handler = std::move(handler), ex]() mutable {
          asio::post(ex, [handler = std::move(handler)]() mutable { handler(); });
        }));
      },
      asio::use_awaitable);
}

template <class T>
struct MpscState {
  explicit MpscState(std::size_t capacity) : cap(capacity) {}
  std::mutex m;
  std::deque<T> items;
  std::size_t cap;
  std::size_t senders = 0;
  bool receiver_alive = true;
  std::deque<Wake> send_waiters;
  std::optional<Wake> recv_waiter;

  void wake_receiver() {
    if (recv_waiter) {
      auto w = std::move(*recv_waiter);
      recv_waiter.reset();
      w();
    }
  }
  void wake_one_sender() {
    if (!send_waiters.empty()) {
      auto w = std::move(send_waiters.front());
      send_waiters.pop_front();
      w();
    }
  }
  void wake_all_senders() {
    while (!send_waiters.empty()) wake_one_sender();
  }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::MpscState<T>> s) : s_(std::move(s)) { attach(); }
  Sender(const Sender& o) : s_(o.s_) { attach(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { detach(); }

  // Waits for room; gives the value back when the receiver is gone.
  asio::awaitable<std::optional<T>> send(T value) {
    // The locking lives in plain functions: GCC 12 mishandles co_return from
    // inside a scope that holds a lock.
    std::optional<T> pending(std::move(value));
    while (true) {
      const Put put = try_put(pending);
      if (put != Put::Full) break;
      co_await detail::suspend([s = s_](detail::Wake w) { park_sender(*s, std::move(w)); });
    }
    co_return std::move(pending);
  }

  // Puts the value in when there is room now; gives it back otherwise.
  std::optional<T> try_send(T value) {
    std::unique_lock lock(s_->m);
    if (!s_->receiver_alive || s_->items.size() >= s_->cap) return std::optional<T>(std::move(value));
    s_->items.push_back(std::move(value));
    s_->wake_receiver();
    return std::nullopt;
  }
  // How many more items fit at this moment, and the capacity.
  std::size_t avail() const {
    std::unique_lock lock(s_->m);
    return s_->cap - s_->items.size();
  }
  std::size_t capacity() const { return s_->cap; }
  bool is_closed() const {
    std::unique_lock lock(s_->m);
    return !s_->receiver_alive;
  }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  enum class Put { Done, Full, Closed };
  // Takes the value out of `pending` when it goes in.
  Put try_put(std::optional<T>& pending) {
    std::unique_lock lock(s_->m);
    if (!s_->receiver_alive) return Put::Closed;
    if (s_->items.size() >= s_->cap) return Put::Full;
    s_->items.push_back(std::move(*pending));
    pending.reset();
    s_->wake_receiver();
    return Put::Done;
  }
  static void park_sender(detail::MpscState<T>& s, detail::Wake w) {
    std::unique_lock lock(s.m);
    if (!s.receiver_alive || s.items.size() < s.cap) {
      lock.unlock();
      w();
    } else {
      s.send_waiters.push_back(std::move(w));
    }
  }
  void attach() {
    if (!s_) return;
    std::unique_lock lock(s_->m);
    ++s_->senders;
  }
  void detach() {
    if (!s_) return;
    std::unique_lock lock(s_->m);
    if (--s_->senders == 0) s_->wake_receiver();
    lock.unlock();
    s_.reset();
  }
  std::shared_ptr<detail::MpscState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::MpscState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next item; nothing once every sender is gone and the items are taken.
  asio::awaitable<std::optional<T>> recv() {
    bool ended = false;
    std::optional<T> item;
    while (true) {
      item = try_take(ended);
      if (item || ended) break;
      co_await detail::suspend([s = s_](detail::Wake w) { park_receiver(*s, std::move(w)); });
    }
    co_return std::move(item);
  }
  std::size_t avail() const {
    std::unique_lock lock(s_->m);
    return s_->cap - s_->items.size();
  }
  std::size_t capacity() const { return s_->cap; }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  std::optional<T> try_take(bool& ended) {
    std::unique_lock lock(s_->m);
    if (!s_->items.empty()) {
      std::optional<T> v(std::move(s_->items.front()));
      s_->items.pop_front();
      s_->wake_one_sender();
      return v;
    }
    ended = s_->senders == 0;
    return std::nullopt;
  }
  static void park_receiver(detail::MpscState<T>& s, detail::Wake w) {
    std::unique_lock lock(s.m);
    if (!s.items.empty() || s.senders == 0) {
      lock.unlock();
      w();
    } else {
      s.recv_waiter = std::move(w);
    }
  }
  void close() {
    if (!s_) return;
    std::deque<T> dropped;
    {
      std::unique_lock lock(s_->m);
      s_->receiver_alive = false;
      dropped.swap(s_->items);
      s_->wake_all_senders();
    }
    s_.reset();
  }
  std::shared_ptr<detail::MpscState<T>> s_;
};

// A bounded channel; a capacity of 0 is a programming error.
template <class T>
std::pair<Sender<T>, Receiver<T>> mpsc(std::size_t capacity) {
  if (capacity == 0) throw std::logic_error("mpsc bounded channel requires buffer > 0");
  auto s = std::make_shared<detail::MpscState<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

namespace oneshot {

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::MpscState<T>> s) : s_(std::move(s)) {}
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender&& o) noexcept {
    drop();
    s_ = std::move(o.s_);
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { drop(); }

  // Delivers the value; false (and the value dropped) when the receiver is gone.
  bool send(T value) {
    if (!s_) return false;
    bool delivered = false;
    {
      std::unique_lock lock(s_->m);
      if (s_->receiver_alive) {
        s_->items.push_back(std::move(value));
        delivered = true;
      }
      s_->senders = 0;
      s_->wake_receiver();
    }
    s_.reset();
    return delivered;
  }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  void drop() {
    if (!s_) return;
    std::unique_lock lock(s_->m);
    s_->senders = 0;
    s_->wake_receiver();
    lock.unlock();
    s_.reset();
  }
  std::shared_ptr<detail::MpscState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::MpscState<T>> s) : inner_(std::move(s)) {}
  // The value, or nothing when the sender was dropped without sending.
  asio::awaitable<std::optional<T>> recv() { return inner_.recv(); }

 private:
  channel::Receiver<T> inner_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make() {
  auto s = std::make_shared<detail::MpscState<T>>(1);
  s->senders = 1;
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace oneshot

}  // namespace quay_blobs::api::channel
