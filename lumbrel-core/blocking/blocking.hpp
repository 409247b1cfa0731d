// Handing blocking work to the runtime's pool for blocking work.
//
// `run_blocking(work)` runs `work` on a pool thread (never on an asynchronous
// worker) and awaits it; only the awaiting task is suspended. What `work`
// returns comes back unchanged; an exception `work` throws (an unrecoverable
// failure) is raised again, the same object, in the awaiting task; work that a
// shutting-down runtime cancelled before it ran ends the awaiting task with
// `BlockingTaskCancelled`, "blocking task was cancelled: {error}". There is no
// time-out, no retry and no error value of its own.
//
// `work` must own everything it uses (move inputs in, results out): nothing is
// borrowed across the hand-over.
//
// Threading: call from a task of a platform::runtime::Runtime.
// Note (g++ 12): name a capturing lambda before awaiting, e.g.
//   auto work = [path = std::move(path)] { ... };
//   auto r = co_await run_blocking(std::move(work));
// A capturing lambda written inside the co_await expression is destroyed twice.
#pragma once

#include <exception>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include "platform/runtime/runtime.hpp"

namespace lumbrel_core::blocking {

// The unrecoverable failure of blocking work the runtime cancelled.
class BlockingTaskCancelled : public std::runtime_error {
 public:
  explicit BlockingTaskCancelled(const platform::runtime::JoinError& error)
      : std::runtime_error("blocking task was cancelled: " + error.message()) {}
};

namespace detail {
[[noreturn]] void raise(const platform::runtime::JoinError& error);
}  // namespace detail

template <class F>
asio::awaitable<std::invoke_result_t<F&&>> run_blocking(F work) {
  using R = std::invoke_result_t<F&&>;
  const auto runtime = platform::runtime::Handle::of(co_await asio::this_coro::executor);
  auto job = runtime.spawn_blocking(std::move(work));
  auto outcome = co_await job.wait();
  if (!outcome) detail::raise(outcome.error());
  if constexpr (!std::is_void_v<R>) {
    R value = std::move(*outcome);
    co_return value;
  }
}

// As `run_blocking`, with `held` kept until `work` has returned, even when
// the awaiting task was dropped meanwhile: whoever handed `held` out can
// wait for the last of it to go, and so for work a dropped task left running.
template <class F>
asio::awaitable<std::invoke_result_t<F&&>> run_blocking_held(std::shared_ptr<const void> held, F work) {
  auto wrapped = [held = std::move(held), work = std::move(work)]() mutable {
    auto release = std::move(held);
    return std::move(work)();
  };
  return run_blocking(std::move(wrapped));
}

}  // namespace lumbrel_core::blocking
