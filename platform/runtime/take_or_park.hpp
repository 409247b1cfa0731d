// The receive loop the channel ends share: take what is ready, else park until
// a state change wakes the end, then try again.
//
// `End` offers `try_take()` (a Poll of the outcome, taken under its lock) and
// `park_on(w)` (registers `w`, or returns false when an outcome is ready).
#pragma once

#include <utility>

#include <asio/awaitable.hpp>

#include "platform/runtime/waiter.hpp"

namespace platform::runtime::detail {

template <class T, class End>
asio::awaitable<T> take_or_park(End& end) {
  for (;;) {
    if (auto r = end.try_take()) co_return std::move(*r);
    auto enlist = [&end](const WaiterPtr& w) { return end.park_on(w); };
    co_await park(enlist);
  }
}

// As take_or_park, blocking the calling thread; never on a worker thread.
template <class T, class End>
T take_or_block(End& end) {
  for (;;) {
    if (auto r = end.try_take()) return std::move(*r);
    park_blocking([&end](const WaiterPtr& w) { return end.park_on(w); });
  }
}

}  // namespace platform::runtime::detail
