#include "lumbrel-core/blocking/blocking.hpp"

#include <expected>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/time.hpp"

namespace lumbrel_core::blocking {
namespace {

namespace rt = platform::runtime;

rt::RuntimeOptions two_workers() {
  rt::RuntimeOptions o;
  o.worker_threads = 2;
  return o;
}

struct Fatal : std::logic_error {
  using std::logic_error::logic_error;
};

TEST(RunBlocking, ResultPassesThroughUnchangedFromAPoolThread) {
  rt::Runtime runtime(two_workers());
  runtime.block_on([]() -> asio::awaitable<void> {
    // An error value is the work's own result: it comes back as it was.
    auto failed = co_await run_blocking([]() -> std::expected<int, std::string> {
      return std::unexpected(std::string("disk full"));
    });
    EXPECT_EQ(failed.error(), "disk full");
    auto owned = std::make_unique<std::string>("moved in");
    auto work = [owned = std::move(owned)]() mutable {
      EXPECT_TRUE(rt::on_blocking_thread());
      return std::move(owned);
    };
    auto back = co_await run_blocking(std::move(work));
    EXPECT_EQ(*back, "moved in");
    co_await run_blocking([] { EXPECT_FALSE(rt::on_worker_thread()); });
  }());
}

TEST(RunBlocking, FailureInsideIsRaisedInTheAwaitingTask) {
  rt::Runtime runtime(two_workers());
  const auto what = runtime.block_on([]() -> asio::awaitable<std::string> {
    try {
      co_await run_blocking([]() -> int { throw Fatal("assertion failed: index < len"); });
    } catch (const Fatal& f) {
      co_return std::string(f.what());
    }
    co_return std::string("nothing raised");
  }());
  EXPECT_EQ(what, "assertion failed: index < len");
}

TEST(RunBlocking, WorkCancelledByAShuttingDownRuntimeEndsTheTaskWithTheCancelledFailure) {
  // The pool that shuts down belongs to the awaiting task's own runtime; its
  // one blocking thread is busy, so the work is still queued when the runtime
  // shuts down. The awaiting task reports what it met through a channel.
  rt::RuntimeOptions o = two_workers();
  o.max_blocking_threads = 1;
  auto runtime = std::make_unique<rt::Runtime>(o);
  std::promise<void> release;
  auto released = release.get_future().share();
  auto [busy_tx, busy_rx] = rt::oneshot::channel<int>();
  auto occupy = runtime->spawn_blocking([released, tx = std::move(busy_tx)]() mutable {
    tx.send(1);
    released.wait();
  });
  busy_rx.blocking_recv();

  auto [said_tx, said_rx] = rt::oneshot::channel<std::string>();
  auto [queued_tx, queued_rx] = rt::oneshot::channel<int>();
  runtime->spawn([](rt::oneshot::Sender<std::string> said, rt::oneshot::Sender<int> queued)
                     -> asio::awaitable<void> {
    try {
      // Ignore cancellation of this task itself, so it awaits the work's end.
      co_await asio::this_coro::throw_if_cancelled(false);
      auto work = [] { return 1; };
      queued.send(1);
      co_await run_blocking(std::move(work));
      said.send("ran");
    } catch (const BlockingTaskCancelled& c) {
      said.send(c.what());
    } catch (const std::exception& e) {
      said.send(std::string("other: ") + e.what());
    }
  }(std::move(said_tx), std::move(queued_tx)));
  queued_rx.blocking_recv();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::thread closer([&] { runtime->shutdown(); });
  const auto said = said_rx.blocking_recv();
  release.set_value();
  closer.join();
  ASSERT_TRUE(said.has_value());
  EXPECT_EQ(said->rfind("blocking task was cancelled: task ", 0), 0u) << *said;
  EXPECT_NE(said->find(" was cancelled", 30), std::string::npos) << *said;
}

// A task dropped while its work runs: the hold goes only once the work has
// returned, so whoever handed it out waits for that work too.
TEST(RunBlockingHeld, TheHoldOutlivesADroppedCallerUntilTheWorkReturns) {
  rt::Runtime runtime(two_workers());
  runtime.block_on([]() -> asio::awaitable<void> {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto [started_tx, started_rx] = rt::oneshot::channel<int>();
    auto started = std::make_shared<rt::oneshot::Sender<int>>(std::move(started_tx));
    auto hold = std::make_shared<int>(0);
    std::weak_ptr<int> watched = hold;
    auto caller = [](std::shared_ptr<const void> held, std::shared_future<void> gate,
                     std::shared_ptr<rt::oneshot::Sender<int>> tell) -> asio::awaitable<int> {
      auto work = [gate, tell] {
        (void)tell->send(1);
        gate.wait();
        return 7;
      };
      co_return co_await run_blocking_held(std::move(held), std::move(work));
    };
    auto task = rt::Handle::current().spawn(caller(std::move(hold), released, started));
    EXPECT_EQ(co_await started_rx.recv(), std::optional<int>(1));
    task.abort();
    (void)co_await task.wait();
    EXPECT_FALSE(watched.expired());
    release.set_value();
    while (!watched.expired()) co_await rt::sleep(std::chrono::milliseconds(1));
  }());
}

}  // namespace
}  // namespace lumbrel_core::blocking
