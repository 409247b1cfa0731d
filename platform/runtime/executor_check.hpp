// ExecutorCheck: lets an actor assert that it runs on its own executor.
//
// An actor that owns state without a lock relies on running on one strand
// (every spawned task has its own). Made on that executor, `assert_here()`
// stops the program when called from anywhere else, which catches a call
// from the wrong thread at once instead of as a rare race.
//
// Threading: a value; `running_here()` may be asked from any thread.
#pragma once

#include <source_location>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

namespace platform::runtime {

class ExecutorCheck {
 public:
  explicit ExecutorCheck(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  // The check for the calling coroutine's executor.
  static asio::awaitable<ExecutorCheck> here() { co_return ExecutorCheck(co_await asio::this_coro::executor); }

  // True when the calling thread is running that executor now (for a strand:
  // inside it; for a plain io_context executor: one of its threads).
  bool running_here() const;
  // Aborts with the caller's location when !running_here().
  void assert_here(std::source_location where = std::source_location::current()) const;

 private:
  asio::any_io_executor ex_;
};

}  // namespace platform::runtime
