// Helpers for this module's tests: run a coroutine on a small thread pool to its end.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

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

}  // namespace platform::net::testing
