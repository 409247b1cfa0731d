// Notify: wakes tasks that wait for "something happened", with no value.
//
// `notify_one()` wakes one waiting task, or, when none waits, stores a single
// permit that the next `notified()` takes at once (permits do not add up).
// `notify_waiters()` wakes every task waiting at that moment and stores
// nothing. A wait that is cancelled takes nothing: a permit it was woken for
// goes on to another waiter.
//
// Threading: thread-safe; share it by reference or shared_ptr. It must
// outlive its waiters.
#pragma once

#include <cstdint>
#include <mutex>

#include <asio/awaitable.hpp>

#include "platform/runtime/waiter.hpp"

namespace platform::runtime {

class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one() {
    std::lock_guard lock(m_);
    permit_ = true;
    waiters_.wake_one();
  }

  void notify_waiters() {
    std::lock_guard lock(m_);
    ++generation_;
    waiters_.wake_all();
  }

  // Takes a stored permit, if there is one.
  bool try_notified() {
    std::lock_guard lock(m_);
    return std::exchange(permit_, false);
  }

  asio::awaitable<void> notified() {
    const std::uint64_t since = generation();
    for (;;) {
      if (try_take(since)) co_return;
      co_await detail::park([&](const detail::WaiterPtr& w) { return park_on(since, w); });
    }
  }

  // Tasks waiting now (for diagnostics and tests).
  std::size_t waiting() const {
    std::lock_guard lock(m_);
    return waiters_.live_count();
  }

  // Select branch parts. `since` is the generation when the wait began.
  std::uint64_t generation() const {
    std::lock_guard lock(m_);
    return generation_;
  }
  bool try_take(std::uint64_t since) {
    std::lock_guard lock(m_);
    if (generation_ != since) return true;
    return std::exchange(permit_, false);
  }
  bool park_on(std::uint64_t since, const detail::WaiterPtr& w) {
    std::lock_guard lock(m_);
    if (permit_ || generation_ != since) return false;
    waiters_.add(w);
    return true;
  }
  // A woken select that took another branch hands the wake-up on.
  void pass_on() {
    std::lock_guard lock(m_);
    if (permit_) waiters_.wake_one();
  }

 private:
  mutable std::mutex m_;
  bool permit_ = false;
  std::uint64_t generation_ = 0;
  detail::WaitList waiters_;
};

}  // namespace platform::runtime
