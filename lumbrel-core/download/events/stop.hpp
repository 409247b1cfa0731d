// StopSignal: how the runner tells one receiver to end. Stopping sets the
// flag, then wakes every waiter; a waiter registers for the wake-up before it
// reads the flag, so a stop between the two is never missed.
//
// Thread-safe: any task may stop; the receiver's task reads and waits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <variant>

#include <asio/awaitable.hpp>

#include "platform/runtime/notify.hpp"
#include "platform/runtime/waiter.hpp"

namespace lumbrel_core::download::events {

struct StopSignal {
  std::atomic<bool> stopped{false};
  platform::runtime::Notify notify;

  void stop() {
    stopped.store(true, std::memory_order_release);
    notify.notify_waiters();
  }
  bool is_stopped() const { return stopped.load(std::memory_order_acquire); }
};

// A select branch ready once the signal's flag is set.
struct StopBranch {
  using output = std::monostate;
  explicit StopBranch(StopSignal& s) : signal(&s), since(s.notify.generation()) {}
  StopSignal* signal;
  std::uint64_t since;
  std::optional<std::monostate> try_take();
  bool park(const platform::runtime::detail::WaiterPtr& w, const asio::any_io_executor&) {
    return signal->notify.park_on(since, w);
  }
  void lost() { signal->notify.pass_on(); }
};

// Completes once the flag is set (at once when it already is).
asio::awaitable<void> receive_wait_wakeup(StopSignal& signal);

// Waits `duration` or until the flag is set: true when the time ran out
// first. When both are ready on one wake-up, the branch polled first wins.
asio::awaitable<bool> receive_pause(std::chrono::nanoseconds duration, StopSignal& signal);

}  // namespace lumbrel_core::download::events
