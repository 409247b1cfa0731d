// Helpers for the endpoint's tests: run a coroutine on a small thread pool to its end, and
// an echo protocol (a server that answers every stream with what it read, and a client of it).
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "platform/net/endpoint.hpp"

#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace platform::net::testing {

// Runs `make(executor)`'s awaitable on `threads` threads; fails the test after `limit`.
template <class F>
void run(F make, int threads = 2, std::chrono::seconds limit = std::chrono::seconds(60)) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  auto fut = asio::co_spawn(io, make(io.get_executor()), asio::use_future);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  const bool done = fut.wait_for(limit) == std::future_status::ready;
  work.reset();
  if (!done) {
    ADD_FAILURE() << "test did not finish in time";
    io.stop();
  } else {
    // Let queued clean-up (closing connections, released handles) run, then stop.
    asio::steady_timer t(io, std::chrono::milliseconds(20));
    t.wait();
    io.stop();
  }
  for (auto& t : pool) t.join();
  if (done) fut.get();  // rethrows a failure inside the coroutine
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Serves echo on every stream of every connection until the endpoint closes.
inline asio::awaitable<void> echo_stream(SendStream tx, RecvStream rx) {
  for (;;) {
    auto chunk = co_await rx.read_chunk(64 * 1024);
    if (!chunk || !*chunk) break;
    if (!co_await tx.write_all(**chunk)) co_return;
  }
  (void)tx.finish();
}

inline asio::awaitable<void> echo_connection(Connection c) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto s = co_await c.accept_bi();
    if (!s) co_return;
    asio::co_spawn(ex, echo_stream(std::move(s->first), std::move(s->second)), asio::detached);
  }
}

inline asio::awaitable<void> echo_server(Endpoint ep) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await ep.accept();
    if (!c) co_return;
    asio::co_spawn(ex, echo_connection(std::move(*c)), asio::detached);
  }
}

inline asio::awaitable<Bytes> echo_once(Connection& c, Bytes data) {
  auto s = co_await c.open_bi();
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  if (!s) co_return Bytes{};
  auto& [tx, rx] = *s;
  auto writer = [](SendStream t, Bytes d) -> asio::awaitable<void> {
    auto w = co_await t.write_all(d);
    EXPECT_TRUE(w) << (w ? "" : w.error().message());
    (void)t.finish();
  };
  asio::co_spawn(co_await asio::this_coro::executor, writer(std::move(tx), data), asio::detached);
  auto back = co_await rx.read_to_end(data.size() + 16);
  EXPECT_TRUE(back) << (back ? "" : back.error().message());
  co_return back ? *back : Bytes{};
}

}  // namespace platform::net::testing
