// StopSignal: how the runner of a received coffer tells its download, its
// follow and its waits to end. The runner owns it and lends it to the loop.
//
// Stopping sets the flag, then wakes every waiter. A waiter registers with
// the notifier (takes its generation) before it reads the flag, so a stop
// that lands between the two is never missed.
//
// Threading: thread-safe; shared by reference or shared pointer.
#pragma once

#include <atomic>

#include <asio/awaitable.hpp>

#include "platform/runtime/notify.hpp"
#include "platform/runtime/select.hpp"

namespace lumbrel_core::download {

class StopSignal {
 public:
  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Sets the flag, then wakes every task waiting now.
  void stop() {
    stopped_.store(true, std::memory_order_release);
    notify_.notify_waiters();
  }
  bool is_stopped() const { return stopped_.load(std::memory_order_acquire); }

  // Completes once the flag is set.
  asio::awaitable<void> wait() {
    for (;;) {
      auto woken = platform::runtime::on_notified(notify_);
      if (is_stopped()) co_return;
      co_await platform::runtime::select(std::move(woken));
    }
  }

 private:
  platform::runtime::Notify notify_;
  std::atomic<bool> stopped_{false};
};

}  // namespace lumbrel_core::download
