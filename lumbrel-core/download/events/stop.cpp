/*
 * Builds both waits on one select branch, whose readiness comes from the flag alone; the notify
 * generation only tells it when to look again.
 */
#include "lumbrel-core/download/events/stop.hpp"

#include "platform/runtime/select.hpp"

namespace lumbrel_core::download::events {

std::optional<std::monostate> StopBranch::try_take() {
  for (;;) {
    if (signal->is_stopped()) return std::monostate{};
    // No wake-up since the noted generation: the branch is not ready and may park.
    if (!signal->notify.try_take(since)) return std::nullopt;
    // Woken: register for the next wake-up before reading the flag again.
    since = signal->notify.generation();
  }
}

asio::awaitable<void> receive_wait_wakeup(StopSignal& signal) {
  (void)co_await platform::runtime::select(StopBranch(signal));
}

asio::awaitable<bool> receive_pause(std::chrono::nanoseconds duration, StopSignal& signal) {
  const auto won = co_await platform::runtime::select(
      platform::runtime::on_sleep(std::chrono::duration_cast<platform::runtime::Duration>(duration)),
      StopBranch(signal));
  // Index 0 is the sleep, so the answer depends on the order of the branches above.
  co_return won.index() == 0;
}

}  // namespace lumbrel_core::download::events
