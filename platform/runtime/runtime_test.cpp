/*
 * Exercises the runtime through real worker and pool threads. A test starts a Runtime, hands it
 * coroutines or blocking closures, and then checks the outcome through a join handle, a oneshot
 * channel or an atomic counter. Where timing matters, the task sends on a channel once it is
 * running, so that the test thread acts at a known point instead of guessing with a sleep. Locals
 * that a task refers to are declared in the test body, so the task must have ended before they go.
 * The last tests cover how the worker count is read from the environment.
 */
#include "platform/runtime/runtime.hpp"

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <latch>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/notify.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/time.hpp"

namespace platform::runtime {
namespace {

using namespace std::chrono_literals;

// Counts live instances, so a test can see that a task's locals were released.
struct Tracked {
  explicit Tracked(std::atomic<int>& n) : n_(&n) { ++*n_; }
  // An implicit copy would not count itself in the constructor yet would count itself out in the
  // destructor, leaving the counter too low.
  Tracked(const Tracked&) = delete;
  ~Tracked() { --*n_; }
  std::atomic<int>* n_;
};

// The code is carried beside the text so that a test can tell that the exception arrived with its
// derived type and payload intact: Boom(5) has code 5 and the text "boom 5".
struct Boom : std::runtime_error {
  explicit Boom(int c) : std::runtime_error("boom " + std::to_string(c)), code(c) {}
  int code;
};

// Setting the count keeps these tests independent of LUMBREL_WORKER_THREADS and of the machine.
// Two workers form a single pair, so they share one io_context.
RuntimeOptions two_workers() {
  RuntimeOptions o;
  o.worker_threads = 2;
  return o;
}

TEST(Runtime, SpawnedTaskValueReachesTheJoiner) {
  Runtime rt(two_workers());
  // The lambda is called on the spot and its closure is gone at the end of this statement, while
  // the coroutine may run later. Captures would dangle, so coroutine lambdas here take what they
  // need as parameters, which live in the coroutine frame.
  auto h = rt.spawn([]() -> asio::awaitable<int> { co_return 42; }());
  EXPECT_EQ(h.blocking_join(), 42);
  // Joining uses the handle up, so it cannot be joined a second time.
  EXPECT_FALSE(h.valid());

  // Joining from another task, with a move-only value.
  const auto v = rt.block_on([]() -> asio::awaitable<std::unique_ptr<int>> {
    // The free spawn finds the runtime through Handle::current(), which works here because this
    // body already runs on a worker.
    auto inner = spawn([]() -> asio::awaitable<std::unique_ptr<int>> { co_return std::make_unique<int>(7); }());
    co_return co_await inner.join();
  }());
  EXPECT_EQ(*v, 7);
}

TEST(Runtime, JoiningATaskThatThrewRethrowsTheSameException) {
  Runtime rt(two_workers());
  rt.block_on([]() -> asio::awaitable<void> {
    auto h = spawn([]() -> asio::awaitable<int> {
      co_await sleep(1ms);
      throw Boom(5);
    }());
    try {
      co_await h.join();
      // A non-fatal macro is needed in a coroutine: the ASSERT_ macros expand to a plain return,
      // which a coroutine may not contain.
      ADD_FAILURE() << "join did not throw";
    } catch (const Boom& b) {
      EXPECT_EQ(b.code, 5);
    }

    auto h2 = spawn([]() -> asio::awaitable<void> {
      co_await sleep(0ms);
      throw Boom(6);
    }());
    // Unlike join(), wait() does not rethrow; it hands the failure back as a value in error().
    auto r = co_await h2.wait();
    EXPECT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_failure());
    EXPECT_EQ(r.error().message(), "task " + std::to_string(r.error().id()) + " failed: boom 6");
  }());
}

TEST(Runtime, AbortedTaskStopsAtItsNextSuspensionAndReleasesItsLocals) {
  Runtime rt(two_workers());
  std::atomic<int> live{0};
  std::atomic<bool> after_sleep{false};
  // The task reports here once its Tracked exists. An abort sent earlier could make task_body
  // finish before the body runs, and the check for one live instance would fail.
  auto [started_tx, started_rx] = oneshot::channel<int>();
  auto h = rt.spawn([](std::atomic<int>& n, std::atomic<bool>& after, oneshot::Sender<int> started)
                        -> asio::awaitable<int> {
    Tracked t(n);
    started.send(1);
    co_await sleep(1h);
    // Reached only if the sleep returns normally, so the flag shows whether the task went past its
    // suspension.
    after = true;
    co_return 1;
  }(live, after_sleep, std::move(started_tx)));
  EXPECT_EQ(started_rx.blocking_recv(), 1);
  EXPECT_EQ(live.load(), 1);
  h.abort();
  // The cancellation unwinds the body, destroying t, before task_body records the outcome that
  // releases this wait; hence live can be checked at once. The wait also protects live and
  // after_sleep, which are destroyed before rt.
  auto r = h.blocking_wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_EQ(r.error().message(), "task " + std::to_string(r.error().id()) + " was cancelled");
  EXPECT_EQ(live.load(), 0);
  EXPECT_FALSE(after_sleep.load());
}

TEST(Runtime, JoinOfAnAbortedTaskThrowsTaskCancelled) {
  Runtime rt(two_workers());
  rt.block_on([]() -> asio::awaitable<void> {
    auto h = spawn([]() -> asio::awaitable<void> { co_await sleep(1h); }());
    // The other worker may or may not have started the task by now. An unstarted one is cancelled
    // by the check in task_body, a started one at its sleep, and the join must look the same
    // either way.
    h.abort();
    EXPECT_THROW(co_await h.join(), TaskCancelled);
  }());
}

TEST(Runtime, AbortedTaskThatKeepsCatchingStillEnds) {
  // Every co_await after an abort throws again, so a task that swallows the
  // first cancellation cannot keep running.
  Runtime rt(two_workers());
  std::atomic<int> caught{0};
  auto [tx, rx] = oneshot::channel<int>();
  auto h = rt.spawn([](std::atomic<int>& c, oneshot::Sender<int> started) -> asio::awaitable<void> {
    started.send(1);
    // The bound lets the task end by itself. After the abort each of the 1000 sleeps has to throw
    // at once, giving a count of exactly 1000; a single one that really waited would hold the test
    // for an hour.
    for (int i = 0; i < 1000; ++i) {
      try {
        co_await sleep(1h);
      } catch (const std::exception&) {
        ++c;
      }
    }
  }(caught, std::move(tx)));
  // Without this wait the abort could come before the body starts, and the loop would never run,
  // leaving the count at 0.
  rx.blocking_recv();
  h.abort();
  h.blocking_wait();
  EXPECT_EQ(caught.load(), 1000);
}

TEST(Runtime, AbortOnDropAbortsAndPlainDropDetaches) {
  Runtime rt(two_workers());
  std::atomic<int> live{0};
  auto [started_tx, started_rx] = oneshot::channel<int>();
  auto [done_tx, done_rx] = oneshot::channel<int>();
  {
    auto h = rt.spawn([](std::atomic<int>& n, oneshot::Sender<int> started, oneshot::Sender<int> done)
                          -> asio::awaitable<void> {
      // Declared first, so it reports after every other local is gone.
      struct SendOnExit {
        oneshot::Sender<int> s;
        ~SendOnExit() { s.send(1); }
      } exit{std::move(done)};
      Tracked t(n);
      started.send(1);
      co_await sleep(1h);
    }(live, std::move(started_tx), std::move(done_tx)));
    h.set_abort_on_drop();
    // Received inside the block, so the task is past its declarations when h is dropped. Dropped
    // sooner, the task might never construct exit, and nothing would send the final 1.
    started_rx.blocking_recv();
  }
  // The handle is gone, so this channel is how the test learns that the task has unwound.
  EXPECT_EQ(done_rx.blocking_recv(), 1);
  EXPECT_EQ(live.load(), 0);

}

TEST(Runtime, TaskAbortedBeforeItStartsNeverRuns) {
  // One worker, busy with the spawning task: the new task cannot start before
  // the abort.
  RuntimeOptions o;
  o.worker_threads = 1;
  Runtime rt(o);
  std::atomic<bool> ran{false};
  rt.block_on([](std::atomic<bool>& r) -> asio::awaitable<void> {
    auto h = spawn([](std::atomic<bool>& rr) -> asio::awaitable<void> {
      rr = true;
      co_return;
    }(r));
    // Nothing suspends between the spawn and this line, and spawn only posts the launch. When
    // task_body at last runs, it sees the abort request and returns without starting the body.
    h.abort();
    // Suspending here frees the only worker to run the posted launch.
    auto out = co_await h.wait();
    EXPECT_TRUE(!out && out.error().is_cancelled());
  }(ran));
  EXPECT_FALSE(ran.load());

  auto [tx, rx] = oneshot::channel<int>();
  {
    auto h = rt.spawn([](oneshot::Sender<int> out) -> asio::awaitable<void> {
      co_await sleep(5ms);
      out.send(9);
    }(std::move(tx)));
    // Dropped without abort-on-drop: the task runs on.
  }
  // Also keeps rt alive until the task has sent; destroying the runtime sooner would abort the
  // task.
  EXPECT_EQ(rx.blocking_recv(), 9);
}

TEST(Runtime, AFailureNobodyJoinsIsWrittenToStandardError) {
  Runtime rt(two_workers());
  testing::internal::CaptureStderr();
  TaskId detached_id = 0;
  AbortHandle detached;
  {
    auto [tx, rx] = oneshot::channel<int>();
    auto h = rt.spawn([](oneshot::Receiver<int> gate) -> asio::awaitable<void> {
      // Holds the throw back until the handle has been detached, so the failure happens with no
      // handle left to join it.
      co_await gate.recv();
      throw Boom(1);
    }(std::move(rx)));
    detached_id = h.id();
    // After detach() the join handle can no longer be asked, so this one is kept to poll for the
    // end of the task.
    detached = h.abort_handle();
    h.detach();
    tx.send(1);
  }
  while (!detached.is_finished()) std::this_thread::sleep_for(1ms);
  // A handle dropped after the failure, never joined.
  TaskId dropped_id = 0;
  {
    auto h = rt.spawn([]() -> asio::awaitable<void> {
      co_await sleep(0ms);
      throw Boom(2);
    }());
    dropped_id = h.id();
    while (!h.is_finished()) std::this_thread::sleep_for(1ms);
  }
  // A joined failure is the joiner's to handle: nothing written.
  auto joined = rt.spawn([]() -> asio::awaitable<void> {
    co_await sleep(0ms);
    throw Boom(3);
  }());
  // Waiting for the outcome counts as joining, even though the error is returned and not thrown.
  EXPECT_FALSE(joined.blocking_wait().has_value());
  // Stops the workers before the capture is read, so that nothing they write comes after it.
  rt.shutdown();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("task " + std::to_string(detached_id) + " failed: boom 1\n"), std::string::npos) << err;
  EXPECT_NE(err.find("task " + std::to_string(dropped_id) + " failed: boom 2\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("boom 3"), std::string::npos) << err;
}

TEST(Runtime, WorkerThreadsCarryTheirNames) {
  RuntimeOptions o;
  o.worker_threads = 3;
  std::atomic<int> counter{0};
  // The function refers to counter, which is declared before rt and so outlives the threads that
  // are named through it.
  o.thread_name_fn = [&] { return "quay-blob-store-" + std::to_string(counter++); };
  Runtime rt(o);
  EXPECT_EQ(rt.worker_count(), 3u);
  std::set<std::string> names;
  for (int i = 0; i < 3; ++i) {
    names.insert(rt.block_on([]() -> asio::awaitable<std::string> { co_return current_thread_name(); }()));
  }
  // The number of distinct names is left open, because one worker may run all three bodies. rfind
  // with position 0 can match only at the start, which makes it a prefix test.
  for (const auto& n : names) EXPECT_EQ(n.rfind("quay-blob-store-", 0), 0u) << n;

  // The naming function names blocking threads too.
  EXPECT_EQ(rt.spawn_blocking([] { return current_thread_name(); }).blocking_join().rfind("quay-blob-store-", 0), 0u);

  Runtime plain(two_workers());
  EXPECT_EQ(plain.block_on([]() -> asio::awaitable<std::string> { co_return current_thread_name(); }()),
            "lumbrel-worker");
  EXPECT_TRUE(plain.block_on([]() -> asio::awaitable<bool> { co_return on_worker_thread(); }()));
  EXPECT_FALSE(on_worker_thread());
}

TEST(Runtime, AWorkerBlockedInsideATaskLeavesEveryOtherTaskRunning) {
  // Nothing should block a worker, but where something does (a slow call, a
  // test waiting on a fake) the tasks beside it, even those it woke just
  // before, must still run.
  for (const std::size_t workers : {2u, 4u, 5u, 8u}) {
    RuntimeOptions o;
    o.worker_threads = workers;
    Runtime rt(o);
    // Tasks are dealt over the pairs in turn, so the blocker's own pair gets a share too: 4
    // workers make 2 pairs and 16 tasks, 8 to each pair.
    const std::size_t others = 4 * workers;
    std::deque<Notify> go(others);
    std::atomic<std::size_t> ran{0};
    std::promise<void> all_ran;
    std::vector<JoinHandle<void>> tasks;
    for (std::size_t i = 0; i < others; ++i) {
      tasks.push_back(rt.spawn([](Notify& mine, std::atomic<std::size_t>& count, std::size_t of,
                                  std::promise<void>& last) -> asio::awaitable<void> {
        // The blocker may notify before this task first waits, so the test relies on a
        // notification being kept for a later waiter.
        co_await mine.notified();
        // Increment and comparison use one atomic result, so exactly one task sees the full count.
        // A second set_value would throw.
        if (++count == of) last.set_value();
      }(go[i], ran, others, all_ran)));
    }
    auto released = all_ran.get_future();
    auto blocker = rt.spawn([](std::deque<Notify>& all, std::future<void>& done) -> asio::awaitable<bool> {
      for (auto& n : all) n.notify_one();
      // Blocks the thread itself, with no co_await, so with 2 workers a single thread is left for
      // the 8 tasks. The time limit turns a stuck task into a false result instead of a hang.
      co_return done.wait_for(20s) == std::future_status::ready;
    }(go, released));
    EXPECT_TRUE(blocker.blocking_join()) << workers << " workers";
    // The tasks hold references to go, ran and all_ran, which are destroyed before rt, so they
    // must finish inside this round.
    for (auto& t : tasks) t.blocking_join();
  }
}

TEST(Runtime, RunBlockingRunsOnAPoolThreadAndReturnsTheValueUnchanged) {
  Runtime rt(two_workers());
  rt.block_on([]() -> asio::awaitable<void> {
    const auto worker = std::this_thread::get_id();
    auto [id, on_pool, name] = co_await run_blocking([] {
      return std::tuple(std::this_thread::get_id(), on_blocking_thread(), current_thread_name());
    });
    EXPECT_NE(id, worker);
    EXPECT_TRUE(on_pool);
    EXPECT_EQ(name, "lumbrel-blocking");
    // A move-only capture and result show that the closure and its value are moved the whole way.
    // It is mutable because the call moves v out.
    auto make = [v = std::make_unique<int>(3)]() mutable { return std::move(v); };
    auto p = co_await run_blocking(std::move(make));
    EXPECT_EQ(*p, 3);
    co_await run_blocking([] {});
  }());
}

TEST(Runtime, RunBlockingRethrowsInTheAwaitingTaskWithTheSamePayload) {
  Runtime rt(two_workers());
  rt.block_on([]() -> asio::awaitable<void> {
    try {
      // The return type is spelled out because a body that only throws would deduce void and miss
      // the branch that returns a value.
      co_await run_blocking([]() -> int { throw Boom(11); });
      ADD_FAILURE() << "no exception";
    } catch (const Boom& b) {
      EXPECT_EQ(b.code, 11);
      EXPECT_STREQ(b.what(), "boom 11");
    }
    // The very same exception object travels when one is thrown by pointer.
    auto original = std::make_exception_ptr(Boom(12));
    try {
      // (Named first: g++ 12 destroys a capturing lambda temporary inside a
      // co_await expression twice.)
      auto rethrow = [original]() -> int { std::rethrow_exception(original); };
      co_await run_blocking(std::move(rethrow));
    } catch (...) {
      // Exception pointers compare by identity, so an equal copy with code 12 would fail here.
      EXPECT_EQ(std::current_exception(), original);
    }
  }());
}

TEST(Runtime, BlockingPoolGrowsSoBlockingWorkWaitingOnBlockingWorkDoesNotStarve) {
  Runtime rt(two_workers());
  const Handle h = rt.handle();
  // Each job waits, on its pool thread, for a job it submits itself.
  std::function<int(int)> chain = [&](int depth) -> int {
    if (depth == 0) return 0;
    auto inner = h.spawn_blocking([&chain, depth] { return chain(depth - 1); });
    // Keeps this pool thread occupied until the inner job returns. From depth 16 down to 0 that
    // makes 17 jobs open at once, and each level above 0 adds 1, giving 16.
    return inner.blocking_join() + 1;
  };
  auto r = rt.block_on([](Handle hh, std::function<int(int)>& c) -> asio::awaitable<int> {
    co_return co_await run_blocking(hh, [&c] { return c(16); });
  }(h, chain));
  EXPECT_EQ(r, 16);
  // The threads are still counted after the work is done, since the default keep-alive is 10
  // seconds.
  EXPECT_GE(h.blocking_thread_count(), 17u);

  // Many jobs that all wait for each other at once.
  constexpr int n = 24;
  std::latch all(n);
  rt.block_on([](std::latch& l) -> asio::awaitable<void> {
    std::vector<JoinHandle<void>> jobs;
    for (int i = 0; i < n; ++i) jobs.push_back(spawn_blocking([&l] { l.arrive_and_wait(); }));
    // Joined only after the whole batch is submitted. Joining within the loop above would wait for
    // a first job that itself waits for the other 23.
    for (auto& j : jobs) co_await j.join();
  }(all));
}

// Blocking jobs end on pool threads that come and go (a keep-alive of a
// moment) while many tasks await them on every worker at once: each job's
// end must resume its task, and each job must find a thread.
TEST(Runtime, EveryBlockingJobHandedBackFromThreadsThatComeAndGoResumesItsTask) {
  RuntimeOptions o;
  o.worker_threads = 4;
  o.blocking_keep_alive = 1ms;
  Runtime rt(o);
  constexpr int tasks = 32;
  constexpr int rounds = 400;
  std::atomic<int> done{0};
  std::vector<JoinHandle<void>> all;
  for (int t = 0; t < tasks; ++t) {
    all.push_back(rt.spawn([](std::atomic<int>& d) -> asio::awaitable<void> {
      for (int r = 0; r < rounds; ++r) {
        auto job = [r] { return r; };
        const int got = co_await run_blocking(std::move(job));
        // Throwing ends the task as failed, which the blocking_wait check below then reports.
        if (got != r) throw std::logic_error("a job's value went astray");
        d.fetch_add(1);
      }
    }(done)));
  }
  // Bounded so that a lost wake fails here instead of hanging the run.
  const auto by = std::chrono::steady_clock::now() + 120s;
  for (auto& j : all) {
    while (!j.is_finished() && std::chrono::steady_clock::now() < by) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(j.is_finished()) << done.load() << " of " << tasks * rounds << " jobs came back";
    ASSERT_TRUE(j.blocking_wait());
  }
}

TEST(Runtime, IdleBlockingThreadsTimeOut) {
  RuntimeOptions o = two_workers();
  o.blocking_keep_alive = 10ms;
  Runtime rt(o);
  // The join shows that the job is over, not its thread, which stays idle until the keep-alive
  // runs out.
  rt.spawn_blocking([] { return 1; }).blocking_join();
  // Wait (bounded) for the idle thread to end.
  for (int i = 0; i < 2000 && rt.handle().blocking_thread_count() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(rt.handle().blocking_thread_count(), 0u);
  // With the count back at 0, this job needs the pool to start a fresh thread.
  EXPECT_EQ(rt.spawn_blocking([] { return 2; }).blocking_join(), 2);
}

TEST(Runtime, ShutdownCancelsLiveTasksAndReleasesThem) {
  std::atomic<int> live{0};
  // Declared outside the block so that the outcome can still be read once the runtime is gone.
  JoinHandle<void> h;
  {
    Runtime rt(two_workers());
    auto [tx, rx] = oneshot::channel<int>();
    h = rt.spawn([](std::atomic<int>& n, oneshot::Sender<int> started) -> asio::awaitable<void> {
      Tracked t(n);
      started.send(1);
      co_await sleep(1h);
    }(live, std::move(tx)));
    rx.blocking_recv();
    EXPECT_EQ(live.load(), 1);
  }
  // No further wait is needed, because the destructor returns only after the task has unwound.
  EXPECT_EQ(live.load(), 0);
  auto r = h.blocking_wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_cancelled());
}

TEST(Runtime, BlockingWorkCancelledByAShutdownEndsTheAwaiterWithTaskCancelled) {
  // The awaiting task lives on another runtime than the pool that shuts down.
  Runtime awaiting(two_workers());
  RuntimeOptions o = two_workers();
  // With a single pool thread, the second job has to queue behind the first.
  o.max_blocking_threads = 1;
  auto closing = std::make_unique<Runtime>(o);
  const Handle pool = closing->handle();

  std::promise<void> release;
  auto released = release.get_future().share();
  auto [busy_tx, busy_rx] = oneshot::channel<int>();
  auto occupy = pool.spawn_blocking([released, tx = std::move(busy_tx)]() mutable {
    tx.send(1);
    released.wait();
  });
  // The first job must be running before the shutdown. Still queued, it would be cancelled as
  // well, and joining it at the end would throw.
  busy_rx.blocking_recv();

  auto waiter = awaiting.spawn([](Handle p) -> asio::awaitable<std::string> {
    try {
      co_await run_blocking(p, [] { return 5; });
    } catch (const TaskCancelled& c) {
      co_return std::string(c.what());
    }
    co_return std::string("ran");
  }(pool));
  // The queued job cannot start: the only pool thread is busy.
  std::this_thread::sleep_for(5ms);
  // Shutdown waits for the running job, and that job waits for release, so calling it on this
  // thread would never return.
  std::thread closer([&] { closing->shutdown(); });
  // Has to finish while the first job still occupies its thread: queued jobs are cancelled without
  // waiting for running ones.
  const std::string said = waiter.blocking_join();
  EXPECT_NE(said.find("was cancelled"), std::string::npos) << said;
  // Must come before closer.join(), since the shutdown cannot finish until the occupying job does.
  release.set_value();
  closer.join();
  occupy.blocking_join();
}

TEST(Runtime, SpawnAfterShutdownGivesACancelledTask) {
  Runtime rt(two_workers());
  const Handle h = rt.handle();
  rt.shutdown();
  // The handle keeps the core alive but not its threads. add_task refuses the task, so spawn marks
  // it cancelled at once and the wait below cannot hang.
  auto t = h.spawn([]() -> asio::awaitable<int> { co_return 1; }());
  auto r = t.blocking_wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_cancelled());
  // Blocking jobs take another path, through the pool's submit, and must end the same way.
  auto b = h.spawn_blocking([] { return 1; }).blocking_wait();
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(b.error().is_cancelled());
}

TEST(Runtime, SleepWaitsAtLeastItsDuration) {
  Runtime rt(two_workers());
  const auto start = Clock::now();
  rt.block_on(sleep(5ms));
  EXPECT_GE(Clock::now() - start, 5ms);
}

TEST(Runtime, IntervalBurstsMissedTicksOnTheOriginalSchedule) {
  Runtime rt(two_workers());
  rt.block_on([]() -> asio::awaitable<void> {
    const auto period = 2ms;
    Interval iv(co_await asio::this_coro::executor, period);
    const Instant first = co_await iv.tick();
    // Miss several periods.
    co_await sleep(5 * period + 1ms);
    for (int k = 1; k <= 5; ++k) {
      const Instant due = co_await iv.tick();
      // Ticks carry their scheduled time, not the time of the call. The sleep lasts 11 ms, so the
      // ticks at 2, 4, 6, 8 and 10 ms after the first are overdue and come one by one.
      EXPECT_EQ(due, first + k * period);
      EXPECT_LE(due, Clock::now());
    }
  }());
}

TEST(RuntimeWorkerThreads, RuntimeReadsItsVariable) {
  ASSERT_EQ(setenv("LUMBREL_WORKER_THREADS", " 3 ", 1), 0);
  {
    // Default options leave worker_threads unset, which is what makes the runtime consult the
    // variable.
    Runtime rt;
    EXPECT_EQ(rt.worker_count(), 3u);
  }
  ASSERT_EQ(setenv("LUMBREL_WORKER_THREADS", "zero", 1), 0);
  EXPECT_EQ(default_worker_threads(), processor_count());
  // The environment belongs to the whole process, so the variable is removed before later tests
  // build runtimes without a count.
  unsetenv("LUMBREL_WORKER_THREADS");
  EXPECT_EQ(default_worker_threads(), processor_count());
}

TEST(RuntimeWorkerThreads, ParseFollowsTheCountRule) {
  struct Case {
    std::string text;
    std::optional<std::size_t> want;
  };
  // The rows pair accepted forms with near misses. Unicode spaces are trimmed at the ends but not
  // between digits, and digits outside ASCII are refused. 18446744073709551615 is the largest
  // 64-bit value, so one more must give nullopt and not wrap to 0. The last two rows are not valid
  // UTF-8.
  const Case cases[] = {
      {"12", 12},
      {" 12 ", 12},
      {"+3", 3},
      {"\t\n7\u3000", 7},
      {"\u00a05", 5},
      {"0", std::nullopt},
      {"-3", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"abc", std::nullopt},
      {"1 2", std::nullopt},
      {"+-1", std::nullopt},
      {"٣", std::nullopt},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {std::string("4\xff"), std::nullopt},
      {std::string("\xc0\xb4"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_worker_threads(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace platform::runtime
