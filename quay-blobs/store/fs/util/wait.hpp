// Waiting on several channels without taking from any of them.
//
// Racing two receives (`a.recv() || b.recv()`) can lose a value: a receive
// that was woken takes its value even when the other branch has already won.
// So the store's actors wait for a change first (`wait_any`, which takes
// nothing and is safe to cancel or race against a timer) and then take with
// `try_take`, which never waits.
//
// Threading: as the receivers'.
#pragma once

#include <asio/awaitable.hpp>

#include "platform/runtime/waiter.hpp"

namespace quay_blobs::store::fs::util {

// Returns once any receiver holds a value or has ended (possibly at once).
template <class... Rx>
asio::awaitable<void> wait_any(Rx&... rx) {
  co_await platform::runtime::detail::park(
      [&](const platform::runtime::detail::WaiterPtr& w) { return (rx.park_on(w) && ...); });
}

}  // namespace quay_blobs::store::fs::util
