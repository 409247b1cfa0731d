#include "lumbrel-core/watcher/debounce.hpp"

#include <cstdlib>
#include <random>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

namespace lumbrel_core::watcher {

using namespace asio::experimental::awaitable_operators;
using platform::runtime::Clock;
using platform::runtime::Instant;

namespace {

bool coin() {
  thread_local std::minstd_rand bits(std::random_device{}());
  return (bits() & 1u) != 0;
}

// Waits for a notice; `Quiet` when `deadline` comes first. A losing receive
// takes nothing.
asio::awaitable<ChangeWait> race(ChangeReceiver& changes, Instant deadline) {
  auto won = co_await (changes.recv() || platform::runtime::sleep_until(deadline));
  if (won.index() == 0) co_return std::get<0>(won) ? ChangeWait::Notice : ChangeWait::Closed;
  co_return ChangeWait::Quiet;
}

}  // namespace

asio::awaitable<ChangeWait> next_change_before(ChangeReceiver& changes, Instant deadline) {
  for (;;) {
    auto taken = changes.try_recv();
    if (taken) co_return ChangeWait::Notice;
    if (taken.error() == platform::runtime::mpsc::TryRecvError::disconnected) co_return ChangeWait::Closed;
    if (Clock::now() >= deadline) co_return ChangeWait::Quiet;
    const ChangeWait got = co_await race(changes, deadline);
    if (got != ChangeWait::Quiet) co_return got;
  }
}

asio::awaitable<PollingChanges> polling_changes(platform::runtime::Duration period) {
  if (period <= platform::runtime::Duration::zero()) std::abort();
  // The executor is read first: a co_await inside the aggregate's braces
  // miscompiles on this compiler.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto channel = platform::runtime::mpsc::unbounded_channel<ChangeNotice>();
  co_return PollingChanges{platform::runtime::Interval(executor, Clock::now() + period, period),
                           std::move(channel.first), std::move(channel.second)};
}

asio::awaitable<PollWait> next_tick_or_change(PollingChanges& source) {
  for (;;) {
    const bool tick_ready = Clock::now() >= source.timer.next_deadline();
    const bool notice_ready = !source.receiver.is_empty() || source.receiver.is_closed();
    if (tick_ready && (!notice_ready || coin())) {
      co_await source.timer.tick();  // due: returns at once
      co_return PollWait::Tick;
    }
    if (notice_ready) {
      auto taken = source.receiver.try_recv();
      if (taken) co_return PollWait::Notice;
      if (taken.error() == platform::runtime::mpsc::TryRecvError::disconnected) co_return PollWait::Closed;
      continue;
    }
    // Nothing ready: wait for either, then choose again (the timer's own
    // schedule only moves when a tick is taken, so a lost race loses nothing).
    const ChangeWait got = co_await race(source.receiver, source.timer.next_deadline());
    if (got == ChangeWait::Notice) co_return PollWait::Notice;
    if (got == ChangeWait::Closed) co_return PollWait::Closed;
  }
}

}  // namespace lumbrel_core::watcher
