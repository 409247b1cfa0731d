/*
 * Turns the path changes of one connection into marks on shared counters. A spawned forwarder
 * sends an empty message per path event, and the main loop wakes on a message or on the deadline,
 * then looks at the paths afresh. Messages carry no path, so several changes in a row do no harm:
 * the newest state is what counts.
 */
#include "lumbrel-core/transport/quay/reader_paths/reader_paths.hpp"

#include <optional>

#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"

namespace lumbrel_core::transport::quay::reader_paths {

namespace {

using platform::net::PathKind;

// The selected path's kind, when one is selected.
std::optional<PathKind> selected_kind(const platform::net::Connection& c) {
  for (const auto& p : c.paths()) {
    if (p.selected) return p.kind;
  }
  return std::nullopt;
}

// Forwards the connection's path changes; the channel closes with them.
asio::awaitable<void> forward_path_events(platform::net::PathEvents events,
                                          platform::runtime::mpsc::UnboundedSender<std::monostate> tx) {
  while (auto event = co_await events.next()) {
    if (!tx.send(std::monostate{})) co_return;
  }
}

}  // namespace

asio::awaitable<void> reader_paths_task(platform::net::Connection connection,
                                        std::chrono::nanoseconds relay_only_after,
                                        activity::SharedCounters counters, activity::ActivitySender sender) {
  (void)sender;  // held to the end; the activity loop picks the marks up
  const auto deadline = platform::runtime::Clock::now() + relay_only_after;
  auto [tx, changes] = platform::runtime::mpsc::unbounded_channel<std::monostate>();
  // Subscribed before the first look, so no change is missed.
  auto forward = platform::runtime::spawn(forward_path_events(connection.path_events(), std::move(tx)));
  // Each way out of this coroutine thereby also stops the forwarder.
  forward.set_abort_on_drop();
  bool timer_fired = false;
  for (;;) {
    const auto kind = selected_kind(connection);
    if (kind && *kind != PathKind::relay) {
      std::lock_guard lock(counters->mutex);
      counters->counters.direct = true;
      co_return;
    }
    // A passed deadline would be ready on every further select and make the loop spin, so from
    // here on it waits for changes alone.
    if (timer_fired) {
      auto change = co_await changes.recv();
      if (!change) co_return;
      continue;
    }
    auto woke = co_await platform::runtime::select(platform::runtime::on_recv(changes),
                                                   platform::runtime::on_deadline(deadline));
    if (woke.index() == 0) {
      // An empty receive means that the path events have ended, so no further change can come.
      if (!std::get<0>(woke)) co_return;
      continue;
    }
    timer_fired = true;
    // Looked up again because the path may have changed during the wait. With no path selected the
    // comparison is false and no mark is set.
    if (selected_kind(connection) == PathKind::relay) {
      std::lock_guard lock(counters->mutex);
      counters->counters.relay_only = true;
    }
  }
}

}  // namespace lumbrel_core::transport::quay::reader_paths
