/*
 * Exercises the runtime's synchronization primitives from coroutines run by block_on on a
 * three-worker runtime, apart from one test that drives the wait list by hand. Most tests follow
 * the same path: spawn tasks that queue on a primitive, confirm or allow time for the queueing,
 * trigger the event, then collect the outcomes. The tasks hold references to locals of the test's
 * coroutine, so they have to finish before those locals are destroyed. Waiting for a queue length
 * replaces a fixed sleep where the primitive can report its waiters.
 */
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/broadcast.hpp"
#include "platform/runtime/executor_check.hpp"
#include "platform/runtime/join_set.hpp"
#include "platform/runtime/mutex.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "platform/runtime/watch.hpp"

namespace platform::runtime {
namespace {

using namespace std::chrono_literals;

// Takes outcomes until join_next returns an empty optional, which marks an empty set. A task that
// threw or was cancelled fails the test here instead of going unnoticed.
asio::awaitable<void> drain(JoinSet<void>& set) {
  for (;;) {
    auto outcome = co_await set.join_next();
    if (!outcome) break;
    EXPECT_TRUE(outcome->has_value());
  }
}

// Waits (bounded) until `count()` reaches `n`: the tasks have queued.
template <class F>
asio::awaitable<void> until_waiting(F count, std::size_t n) {
  // The limit turns a task that never queues into a failed check instead of a hanging test run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (count() < n && std::chrono::steady_clock::now() < deadline) co_await sleep(1ms);
  // Reads the count afresh and wants exactly n, so both a timeout and too many waiters fail.
  EXPECT_EQ(count(), n);
}

class RuntimeSync : public ::testing::Test {
 protected:
  static RuntimeOptions options() {
    RuntimeOptions o;
    o.worker_threads = 3;
    return o;
  }
  // Three workers let spawned tasks run in parallel, so exclusion is tested against real threads
  // and not just interleaved coroutines.
  Runtime rt{options()};
};

// Busy primitives take their waiters off under their lock and wake them after
// it: a taken waiter is woken once the `Wakes` goes, a cancelled one not at all.
TEST(RuntimeWakes, TakenWaitersWakeWhenTheWakesGoesAndCancelledOnesStayCancelled) {
  // The slots start with an error that neither a wake nor a cancel produces, so a callback that
  // never ran stays visible.
  std::vector<std::error_code> got(3, std::make_error_code(std::errc::timed_out));
  detail::WaitList list;
  std::vector<detail::WaiterPtr> ws;
  for (std::size_t i = 0; i < got.size(); ++i) {
    ws.push_back(std::make_shared<detail::Waiter>([&got, i](std::error_code ec) { got[i] = ec; }));
    list.add(ws.back());
  }
  {
    // The inner scope stands in for the locked section: take_all only moves the waiters into
    // wakes, and their callbacks run when wakes is destroyed at the closing brace.
    detail::Wakes wakes;
    list.take_all(wakes);
    EXPECT_FALSE(list.has_live());
    EXPECT_FALSE(ws[0]->done());  // not woken while the lock would still be held
    // A waiter that has been taken but not yet woken can still be cancelled. Its callback gets
    // operation_aborted, and the later wake must not overwrite that with success.
    EXPECT_TRUE(ws[1]->cancel());
  }
  EXPECT_EQ(got[0], std::error_code());
  EXPECT_EQ(got[1], asio::error::operation_aborted);
  EXPECT_EQ(got[2], std::error_code());
}

TEST_F(RuntimeSync, NotifyStoresOnePermitAndWakesWaiters) {
  rt.block_on([]() -> asio::awaitable<void> {
    Notify n;
    // Both calls come before any waiter exists, so they leave a single permit: the wait below
    // consumes it and the following try finds none.
    n.notify_one();
    n.notify_one();
    co_await n.notified();  // the stored permit
    EXPECT_FALSE(n.try_notified());  // permits do not add up

    std::atomic<int> woke{0};
    JoinSet<void> waiters;
    for (int i = 0; i < 3; ++i) {
      waiters.spawn([](Notify& nn, std::atomic<int>& w) -> asio::awaitable<void> {
        co_await nn.notified();
        ++w;
      }(n, woke));
    }
    // All three must be queued first, because notify_waiters leaves nothing behind for a task that
    // arrives late and that task would wait forever.
    co_await until_waiting([&] { return n.waiting(); }, 3);
    n.notify_waiters();
    while (auto r = co_await waiters.join_next()) EXPECT_TRUE(r->has_value());
    EXPECT_EQ(woke.load(), 3);
    EXPECT_FALSE(n.try_notified());  // notify_waiters stores nothing
  }());
}

TEST_F(RuntimeSync, NotifyOneWakesExactlyOneWaiter) {
  rt.block_on([]() -> asio::awaitable<void> {
    Notify n;
    std::atomic<int> woke{0};
    JoinSet<void> waiters;
    for (int i = 0; i < 2; ++i) {
      waiters.spawn([](Notify& nn, std::atomic<int>& w) -> asio::awaitable<void> {
        co_await nn.notified();
        ++w;
      }(n, woke));
    }
    // Lets both tasks queue. If one is late the test still holds, since the permit is then stored
    // and still releases a single task.
    co_await sleep(2ms);
    n.notify_one();
    auto first = co_await waiters.join_next();
    EXPECT_TRUE(first && first->has_value());
    // A second waiter woken by mistake gets time to run and raise the counter before it is
    // checked.
    co_await sleep(2ms);
    EXPECT_EQ(woke.load(), 1);
    // The other waiter is still queued, so a second call has to release it and bring the count to
    // 2.
    n.notify_one();
    co_await waiters.join_next();
    EXPECT_EQ(woke.load(), 2);
  }());
}

TEST_F(RuntimeSync, MutexIsExclusiveAcrossSuspensionsAndFifo) {
  rt.block_on([]() -> asio::awaitable<void> {
    Mutex<std::vector<int>> m;
    JoinSet<void> tasks;
    std::atomic<int> inside{0};
    for (int t = 0; t < 8; ++t) {
      tasks.spawn([](Mutex<std::vector<int>>& mm, std::atomic<int>& in, int id) -> asio::awaitable<void> {
        for (int i = 0; i < 20; ++i) {
          auto g = co_await mm.lock();
          // The counter is raised and lowered under the lock, so a value of 2 would mean two tasks
          // hold it at once.
          EXPECT_EQ(++in, 1);
          // The guard stays alive across this co_await, giving other tasks a chance to run while
          // the lock is held.
          co_await sleep(0ms);
          g->push_back(id);
          --in;
        }
      }(m, inside, t));
    }
    co_await drain(tasks);
    auto g = co_await m.lock();
    // 8 tasks push 20 times each, so 160 entries show that no push was lost.
    EXPECT_EQ(g->size(), 160u);
    EXPECT_FALSE(m.try_lock().has_value());
  }());

  // Waiters get the lock in the order they asked.
  rt.block_on([]() -> asio::awaitable<void> {
    Mutex<std::vector<int>> m;
    // Holding the lock first forces the five tasks into the queue instead of letting early ones
    // through.
    auto held = co_await m.lock();
    JoinSet<void> tasks;
    for (int t = 0; t < 5; ++t) {
      tasks.spawn([](Mutex<std::vector<int>>& mm, int id) -> asio::awaitable<void> {
        auto g = co_await mm.lock();
        g->push_back(id);
      }(m, t));
      // Spawning the next task only after this one has queued fixes the queue order to 0 through
      // 4; spawned together, they could queue in any order.
      co_await until_waiting([&] { return m.waiting(); }, static_cast<std::size_t>(t + 1));
    }
    { auto release = std::move(held); }
    co_await drain(tasks);
    // The temporary guard from try_lock lives until the end of the full expression, so the vector
    // is compared under the lock.
    EXPECT_EQ(*m.try_lock().value(), (std::vector<int>{0, 1, 2, 3, 4}));
  }());
}

TEST_F(RuntimeSync, MutexWaiterCancelledInTheQueueLeavesWithoutTheLock) {
  rt.block_on([]() -> asio::awaitable<void> {
    Mutex<int> m(0);
    auto held = co_await m.lock();
    // The empty-looking body is the point: the task wants nothing but the lock, and it is aborted
    // before it can get it.
    auto cancelled = spawn([](Mutex<int>& mm) -> asio::awaitable<void> { auto g = co_await mm.lock(); }(m));
    auto later = spawn([](Mutex<int>& mm) -> asio::awaitable<int> {
      auto g = co_await mm.lock();
      co_return ++*g;
    }(m));
    co_await sleep(1ms);
    cancelled.abort();
    // The cancelled waiter must end while held still owns the lock, which shows that leaving the
    // queue does not depend on a release.
    EXPECT_FALSE((co_await cancelled.wait()).has_value());
    { auto release = std::move(held); }
    // The release must skip the cancelled waiter and reach the later one, which raises the value
    // from 0 to 1.
    EXPECT_EQ(co_await later.join(), 1);
    // A lock handed to the cancelled waiter by mistake would never be released, and this try would
    // fail.
    EXPECT_TRUE(m.try_lock().has_value());
  }());
}

TEST_F(RuntimeSync, RwLockSharesReadersAndExcludesWriters) {
  rt.block_on([]() -> asio::awaitable<void> {
    RwLock<int> l(0);
    auto r1 = co_await l.read();
    auto r2 = co_await l.read();  // readers share
    EXPECT_FALSE(l.try_write().has_value());
    auto writer = spawn([](RwLock<int>& ll) -> asio::awaitable<void> {
      auto w = co_await ll.write();
      *w = 7;
    }(l));
    // The writer has to be queued before the next check, as a reader would otherwise be let in
    // beside r1 and r2.
    co_await until_waiting([&] { return l.waiting(); }, 1);
    // A waiting writer stops new readers from jumping ahead.
    EXPECT_FALSE(l.try_read().has_value());
    auto late_reader = spawn([](RwLock<int>& ll) -> asio::awaitable<int> { co_return *co_await ll.read(); }(l));
    // Now the queue holds the writer and then the late reader, while the two read guards still
    // block the writer.
    co_await until_waiting([&] { return l.waiting(); }, 2);
    EXPECT_FALSE(writer.is_finished());
    { auto a = std::move(r1); }
    { auto b = std::move(r2); }
    co_await writer.join();
    // Reading 7 and not 0 proves that the late reader got in after the writer that queued ahead of
    // it.
    EXPECT_EQ(co_await late_reader.join(), 7);
    EXPECT_TRUE(l.try_write().has_value());
  }());
}

TEST_F(RuntimeSync, WatchReceiversSeeTheLatestValueAndTheSendersEnd) {
  rt.block_on([]() -> asio::awaitable<void> {
    auto [tx, rx] = watch::channel<std::string>("first");
    // The initial value counts as already seen, so a new receiver reports no change until
    // something is sent.
    EXPECT_FALSE(rx.has_changed());
    auto rx2 = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 2u);
    EXPECT_TRUE(tx.send("second").has_value());
    EXPECT_TRUE(tx.send("third").has_value());
    // Two sends lead to one completed wait, which marks the latest version as seen; has_changed is
    // false right after it.
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(*rx.borrow(), "third");  // only the latest is kept
    EXPECT_FALSE(rx.has_changed());
    // What has been seen is tracked per receiver, so the wait on rx leaves the change pending for
    // rx2.
    EXPECT_TRUE(rx2.has_changed());
    EXPECT_EQ(*rx2.borrow_and_update(), "third");

    // The task gets its own copy of rx, including what rx has seen, so it finds no pending change
    // and waits until the sender goes.
    auto waiter = spawn([](watch::Receiver<std::string> r) -> asio::awaitable<bool> { co_return co_await r.changed(); }(rx));
    co_await sleep(1ms);
    { auto gone = std::move(tx); }
    EXPECT_FALSE(co_await waiter.join());
    EXPECT_FALSE(co_await rx.changed());

    // send without receivers hands the value back; send_replace keeps it.
    auto [tx3, rx3] = watch::channel<int>(1);
    { auto gone = std::move(rx3); }
    // The refused value 2 comes back in the error and the stored value stays 1.
    EXPECT_EQ(tx3.send(2).error(), 2);
    EXPECT_EQ(*tx3.borrow(), 1);
    // Returns the replaced value, so 1 comes out and 3 is stored even though nobody is subscribed.
    EXPECT_EQ(tx3.send_replace(3), 1);
    EXPECT_EQ(*tx3.subscribe().borrow(), 3);
    // The receiver from the subscribe above was a temporary and is gone again, so no receiver is
    // left and this wait can finish.
    co_await tx3.closed();
  }());
}

TEST_F(RuntimeSync, BroadcastReachesEveryReceiverAndReportsLag) {
  rt.block_on([]() -> asio::awaitable<void> {
    auto [tx, rx1] = broadcast::channel<int>(3);
    auto rx2 = tx.subscribe();
    // A successful send returns the number of receivers it reached, here rx1 and rx2.
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(tx.send(i).value(), 2u);
    // rx1 fell two behind a capacity of three.
    auto lag = co_await rx1.recv();
    EXPECT_TRUE(!lag && lag.error().is_lagged());
    // Five values went through three slots, so 1 and 2 were overwritten and 3, 4 and 5 remain.
    EXPECT_EQ(lag.error().skipped, 2u);
    // Reporting the lag moves the receiver to the oldest kept value, so reading resumes at 3.
    for (int want = 3; want <= 5; ++want) EXPECT_EQ((co_await rx1.recv()).value(), want);
    EXPECT_EQ(rx1.try_recv().error().kind, broadcast::TryRecvError::Kind::empty);
    EXPECT_EQ(rx2.len(), 3u);
    // rx2 has its own position and gets its own lag report; the one given to rx1 does not clear
    // it.
    EXPECT_EQ(rx2.try_recv().error().kind, broadcast::TryRecvError::Kind::lagged);
    EXPECT_EQ(rx2.try_recv().value(), 3);

    auto late = tx.subscribe();
    tx.send(6);
    // A subscriber starts at the moment it subscribes, so it gets 6 first although older values
    // are still kept.
    EXPECT_EQ((co_await late.recv()).value(), 6);
    { auto gone = std::move(tx); }
    // What is kept drains, then the end.
    EXPECT_EQ((co_await rx1.recv()).value(), 6);
    EXPECT_TRUE((co_await rx1.recv()).error().is_closed());

    auto [tx2, rx3] = broadcast::channel<int>(1);
    { auto gone = std::move(rx3); }
    EXPECT_EQ(tx2.send(1).error(), 1);
  }());
}

TEST_F(RuntimeSync, JoinSetGivesOutcomesAsTasksFinishAndAbortsOnDrop) {
  rt.block_on([]() -> asio::awaitable<void> {
    JoinSet<int> set;
    std::map<int, oneshot::Sender<int>> gates;
    for (int i : {3, 1, 2}) {
      // The gate holds its task back until the test sends on it, which lets the test choose the
      // finishing order.
      auto [tx, rx] = oneshot::channel<int>();
      gates.emplace(i, std::move(tx));
      set.spawn([](int v, oneshot::Receiver<int> gate) -> asio::awaitable<int> {
        co_await gate.recv();
        // The exception does not escape into the test; it arrives as the error of this task's
        // outcome.
        if (v == 2) throw std::runtime_error("two");
        co_return v;
      }(i, std::move(rx)));
    }
    EXPECT_EQ(set.len(), 3u);
    // Outcomes come in the order the tasks finish, not the order of spawning.
    std::vector<std::string> seen;
    for (int i : {1, 2, 3}) {
      // One gate is opened and its outcome collected before the next, so the tasks finish as 1, 2,
      // 3 although they were spawned as 3, 1, 2.
      gates.at(i).send(0);
      auto r = co_await set.join_next();
      if (!r) break;
      // For a failed task this keeps the text after the first colon and the space that follows it,
      // which leaves "two" from the exception.
      seen.push_back(*r ? std::to_string(**r) : r->error().message().substr(r->error().message().find(':') + 2));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "two", "3"}));
    auto end = co_await set.join_next();
    EXPECT_FALSE(end.has_value());
    EXPECT_TRUE(set.is_empty());

    // Declared outside the block because the tasks may still be ending, and counting, after the
    // set is gone.
    std::atomic<int> ended{0};
    {
      JoinSet<void> dropped;
      for (int i = 0; i < 3; ++i) {
        dropped.spawn([](std::atomic<int>& e) -> asio::awaitable<void> {
          // The destructor runs when the coroutine's frame is torn down, so the counter records
          // ended tasks even though none gets past its sleep.
          struct Count {
            std::atomic<int>& e;
            ~Count() { ++e; }
          } c{e};
          co_await sleep(1h);
        }(ended));
      }
      // The tasks must have started before the set is dropped; one that never entered its body
      // would have no Count to destroy.
      co_await sleep(1ms);
    }
    // The test does not assume that dropping the set waits for its tasks, so it polls, with a
    // limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ended.load() < 3 && std::chrono::steady_clock::now() < deadline) co_await sleep(1ms);
    EXPECT_EQ(ended.load(), 3);

    JoinSet<void> stopping;
    stopping.spawn([]() -> asio::awaitable<void> { co_await sleep(1h); }());
    // The task would sleep for an hour, so this returns promptly only if shutdown aborts it; the
    // set must be empty afterwards.
    co_await stopping.shutdown();
    EXPECT_TRUE(stopping.is_empty());
  }());
}

TEST_F(RuntimeSync, ExecutorCheckKnowsItsOwnStrand) {
  rt.block_on([]() -> asio::awaitable<void> {
    // Captures the executor this coroutine runs on, to be compared later from other places.
    const auto mine = co_await ExecutorCheck::here();
    EXPECT_TRUE(mine.running_here());
    mine.assert_here();
    // The copied check still refers to the first coroutine's strand, so it must answer false
    // inside a task that runs on another one.
    auto other = spawn([](ExecutorCheck c) -> asio::awaitable<bool> { co_return c.running_here(); }(mine));
    EXPECT_FALSE(co_await other.join());
    auto ask = [mine] { return mine.running_here(); };
    // A blocking job runs outside the coroutine's strand, so the check must say no there as well.
    EXPECT_FALSE(co_await run_blocking(std::move(ask)));
  }());
  // This thread is not running the new strand, so the assertion must end the process. EXPECT_DEATH
  // evaluates it in a child process and matches the text against its error output.
  EXPECT_DEATH(ExecutorCheck(rt.handle().make_strand()).assert_here(), "not running on its own executor");
}

}  // namespace
}  // namespace platform::runtime
