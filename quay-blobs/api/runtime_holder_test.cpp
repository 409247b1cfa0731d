/*
 * Exercises the holder's shutdown on real runtimes: a drop while work is pending, repeated and
 * empty releases, and a release from inside the runtime being released. The captured trace log
 * shows how often a runtime was let go, and futures order the test thread against the runtime's
 * threads.
 */
#include "quay-blobs/api/runtime_holder.hpp"

#include <atomic>
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "platform/log/testing/capture.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/time.hpp"

namespace quay_blobs::api {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<platform::runtime::Runtime> small_runtime() {
  platform::runtime::RuntimeOptions o;
  o.worker_threads = 1;
  return std::make_unique<platform::runtime::Runtime>(o);
}

TEST(RuntimeHolder, DroppingAbandonsPendingWorkWithoutWaiting) {
  platform::log::testing::CaptureLog log("quay_blobs::store::fs=trace");
  auto runtime = small_runtime();
  // A task that would wait an hour, and blocking work that waits for the test.
  auto waiting = runtime->spawn([]() -> asio::awaitable<int> {
    co_await platform::runtime::sleep(1h);
    co_return 1;
  }());
  std::promise<void> go_on;
  std::shared_future<void> go = go_on.get_future().share();
  std::atomic<bool> started{false}, finished{false};
  auto blocking = runtime->spawn_blocking([go, &started, &finished] {
    started = true;
    go.wait();
    finished = true;
  });
  while (!started) std::this_thread::yield();
  {
    RuntimeHolder holder(std::move(runtime));
    EXPECT_TRUE(holder.holds());
  }
  // The drop returned while the blocking work still runs.
  EXPECT_FALSE(finished);
  // Both lines are logged by the drop itself; the second does not wait for the shutdown thread.
  EXPECT_EQ(log.count("dropping the store's runtime"), 1u);
  EXPECT_EQ(log.count("dropped the store's runtime"), 1u);
  auto outcome = waiting.blocking_wait();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().is_cancelled());
  // Only now may the blocking work end; set earlier, it could finish before the check that the
  // drop did not wait.
  go_on.set_value();
  EXPECT_TRUE(blocking.blocking_wait().has_value());
  EXPECT_TRUE(finished);
}

TEST(RuntimeHolder, AnEmptyHolderIsDroppedSilently) {
  platform::log::testing::CaptureLog log("quay_blobs::store::fs=trace");
  RuntimeHolder holder(small_runtime());
  holder.release();
  EXPECT_FALSE(holder.holds());
  EXPECT_EQ(log.count("dropping"), 1u);
  holder.release();
  { RuntimeHolder never; }
  EXPECT_EQ(log.count("dropping"), 1u);
}

TEST(RuntimeHolder, ReleasedFromOneOfItsOwnTasks) {
  auto holder = std::make_shared<RuntimeHolder>(small_runtime());
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  // Passed as parameters, which the coroutine frame keeps; captures would die with the temporary
  // lambda.
  holder->get()->spawn([](std::shared_ptr<RuntimeHolder> h, std::shared_ptr<std::promise<void>> d) -> asio::awaitable<void> {
    h->release();
    d->set_value();
    co_return;
  }(holder, done)).detach();
  // A release that waited for its own worker would never reach set_value; the limit turns that
  // into a failure.
  EXPECT_EQ(finished.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace quay_blobs::api
