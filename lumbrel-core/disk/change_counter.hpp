// ChangeCounter: a generation counter under a condition variable. Waiters note
// the value, look at the state they wait on, and wait for the value to move;
// whoever changes that state raises the counter, waking them all.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace lumbrel_core::disk {

class ChangeCounter {
 public:
  std::uint32_t value() const { return count_.load(); }

  void raise() {
    {
      std::lock_guard lock(mutex_);
      count_.fetch_add(1);
    }
    changed_.notify_all();
  }

  // Waits until the counter differs from `seen`, at most `timeout` (real time).
  void wait_for_change(std::uint32_t seen, std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return count_.load() != seen; });
  }

 private:
  std::atomic<std::uint32_t> count_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
};

}  // namespace lumbrel_core::disk
