// The shape shared by the one-shot exchanges (record and report): one
// connection, one stream, closed with code 0 and "done" once the answer is
// in; and a time limit for a step that waits on a peer.
//
// Thread-safe; every function runs in its caller's task.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "platform/net/connection.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"

namespace lumbrel_core::transport::quay::report_protocol {

inline constexpr std::uint64_t done_code = 0;
inline constexpr std::string_view done_reason = "done";
// How long the owner waits for the requester's close, and for its request.
inline constexpr std::chrono::seconds owner_wait{10};
// How long a requester waits for a live owner that answers nothing.
inline constexpr std::chrono::seconds requester_wait{30};

// Returns when the connection has closed, or closes it with code 0 and
// "done" after `wait`.
asio::awaitable<void> await_peer_close(platform::net::Connection connection,
                                       std::chrono::nanoseconds wait = owner_wait);

// Runs `step` as a task of its own and gives its value, or nothing when
// `limit` passed first (the task is then aborted, and has ended before this
// returns). An exception of the step reaches the caller.
template <class T>
asio::awaitable<std::optional<T>> within(std::chrono::nanoseconds limit, asio::awaitable<T> step) {
  auto task = platform::runtime::spawn(std::move(step));
  task.set_abort_on_drop();
  auto won = co_await platform::runtime::select(platform::runtime::on_join(task),
                                                platform::runtime::on_sleep(limit));
  if (won.index() == 1) {
    // The abort reaches the step at its next suspension; until then it may
    // still act (a failure it meets is told) and use what the caller lends
    // it, so it must have ended when the caller goes on.
    task.abort();
    (void)co_await task.wait();
    co_return std::nullopt;
  }
  auto joined = std::move(std::get<0>(won));
  if (!joined) joined.error().rethrow();
  co_return std::move(*joined);
}

}  // namespace lumbrel_core::transport::quay::report_protocol
