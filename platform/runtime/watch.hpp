// watch: one sender publishes a value; any number of receivers see its
// latest state and can wait for it to change.
//
// Each receiver remembers the version it saw last; `changed()` ends when a
// newer one is published (true), or when the sender is gone with nothing new
// unseen (false). Only the latest value is kept: a receiver that looks late
// sees that, never the ones in between. `send` fails, handing the value back,
// when no receiver is left (use `send_replace` to store regardless, and
// `subscribe` to make receivers from the sender).
//
// Threading: thread-safe. `borrow()` holds a shared lock on the value while
// the returned reference lives: keep it short, never across a co_await.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <asio/awaitable.hpp>

#include "platform/runtime/waiter.hpp"

namespace platform::runtime::watch {

namespace detail {

template <class T>
struct State {
  explicit State(T v) : value(std::move(v)) {}
  std::shared_mutex value_m;
  T value;
  std::atomic<std::uint64_t> version{0};

  std::mutex m;
  std::size_t receivers = 0;
  bool sender_alive = true;
  runtime::detail::WaitList changed;
  runtime::detail::WaitList closed;

  void published() {
    runtime::detail::Wakes wakes;
    std::lock_guard lock(m);
    changed.take_all(wakes);
  }
};

}  // namespace detail

// A read view of the value; holds a shared lock while it lives.
template <class T>
class Ref {
 public:
  Ref(std::shared_lock<std::shared_mutex> lock, const T& value) : lock_(std::move(lock)), value_(&value) {}
  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_; }

 private:
  std::shared_lock<std::shared_mutex> lock_;
  const T* value_;
};

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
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

  // Publishes `value`; gives it back when no receiver is left.
  std::expected<void, T> send(T value) {
    if (receiver_count() == 0) return std::unexpected(std::move(value));
    send_replace(std::move(value));
    return {};
  }
  // Publishes `value` whether or not anyone receives; returns the old one.
  T send_replace(T value) {
    {
      std::unique_lock lock(st_->value_m);
      std::swap(st_->value, value);
      st_->version.fetch_add(1, std::memory_order_acq_rel);
    }
    st_->published();
    return value;
  }
  // Changes the value in place and publishes it.
  template <class F>
  void send_modify(F&& modify) {
    send_if_modified([&](T& v) {
      modify(v);
      return true;
    });
  }
  // Changes the value in place; publishes only when `modify` returns true.
  template <class F>
  bool send_if_modified(F&& modify) {
    bool modified;
    {
      std::unique_lock lock(st_->value_m);
      modified = modify(st_->value);
      if (modified) st_->version.fetch_add(1, std::memory_order_acq_rel);
    }
    if (modified) st_->published();
    return modified;
  }

  Ref<T> borrow() const { return Ref<T>(std::shared_lock(st_->value_m), st_->value); }
  // A receiver that has seen the current value.
  Receiver<T> subscribe() const { return Receiver<T>(st_); }
  std::size_t receiver_count() const {
    std::lock_guard lock(st_->m);
    return st_->receivers;
  }
  bool is_closed() const { return receiver_count() == 0; }
  // Waits until no receiver is left.
  asio::awaitable<void> closed() const {
    auto st = st_;
    co_await runtime::detail::park([&](const runtime::detail::WaiterPtr& w) {
      std::lock_guard lock(st->m);
      if (st->receivers == 0) return false;
      st->closed.add(w);
      return true;
    });
  }

 private:
  void drop() {
    if (!st_) return;
    {
      std::lock_guard lock(st_->m);
      st_->sender_alive = false;
      st_->changed.wake_all();
    }
    st_.reset();
  }
  std::shared_ptr<detail::State<T>> st_;
};

template <class T>
class Receiver {
 public:
  // Made by `channel` or `Sender::subscribe`; sees the current value as seen.
  explicit Receiver(std::shared_ptr<detail::State<T>> st) : st_(std::move(st)) {
    seen_ = st_->version.load(std::memory_order_acquire);
    std::lock_guard lock(st_->m);
    ++st_->receivers;
  }
  Receiver(const Receiver& o) : st_(o.st_), seen_(o.seen_) {
    std::lock_guard lock(st_->m);
    ++st_->receivers;
  }
  Receiver(Receiver&& o) noexcept : st_(std::move(o.st_)), seen_(o.seen_) {}
  Receiver& operator=(Receiver o) noexcept {
    std::swap(st_, o.st_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~Receiver() {
    if (!st_) return;
    std::lock_guard lock(st_->m);
    if (--st_->receivers == 0) st_->closed.wake_all();
  }

  Ref<T> borrow() const { return Ref<T>(std::shared_lock(st_->value_m), st_->value); }
  // As borrow(), and marks the value seen.
  Ref<T> borrow_and_update() {
    std::shared_lock lock(st_->value_m);
    seen_ = st_->version.load(std::memory_order_acquire);
    return Ref<T>(std::move(lock), st_->value);
  }
  bool has_changed() const { return st_->version.load(std::memory_order_acquire) != seen_; }
  void mark_unchanged() { seen_ = st_->version.load(std::memory_order_acquire); }

  // True once a value newer than the one last seen is published (it is then
  // marked seen); false when the sender is gone and nothing new is unseen.
  asio::awaitable<bool> changed() {
    for (;;) {
      if (auto r = try_take()) co_return *r;
      co_await runtime::detail::park([this](const runtime::detail::WaiterPtr& w) { return park_on(w); });
    }
  }

  // Select branch parts.
  std::optional<bool> try_take() {
    const auto v = st_->version.load(std::memory_order_acquire);
    if (v != seen_) {
      seen_ = v;
      return true;
    }
    std::lock_guard lock(st_->m);
    if (!st_->sender_alive) return false;
    return std::nullopt;
  }
  bool park_on(const runtime::detail::WaiterPtr& w) {
    std::lock_guard lock(st_->m);
    if (st_->version.load(std::memory_order_acquire) != seen_ || !st_->sender_alive) return false;
    st_->changed.add(w);
    return true;
  }

 private:
  std::shared_ptr<detail::State<T>> st_;
  std::uint64_t seen_ = 0;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto st = std::make_shared<detail::State<T>>(std::move(initial));
  Receiver<T> rx(st);
  return {Sender<T>(st), std::move(rx)};
}

}  // namespace platform::runtime::watch
