/*
 * Exercises the oneshot and mpsc channels on a small runtime: delivery, order, waiting for room,
 * closing, cancellation and dropped ends. Tests that must wait run a coroutine through block_on
 * and spawn the other end as a task, while the others use the non-waiting and blocking calls from
 * the test thread. An end is dropped by moving it into a local whose scope closes at once, so the
 * drop has happened before the next statement runs.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"

namespace platform::runtime {
namespace {

using namespace std::chrono_literals;

class RuntimeChannels : public ::testing::Test {
 protected:
  static RuntimeOptions options() {
    RuntimeOptions o;
    o.worker_threads = 2;
    return o;
  }
  // GoogleTest builds a new fixture for each test, so tests do not share a runtime.
  Runtime rt{options()};
};

TEST_F(RuntimeChannels, OneshotDeliversOnceAndReportsAMissingValue) {
  rt.block_on([]() -> asio::awaitable<void> {
    // A move-only value proves that the channel moves what it carries and does not copy it.
    auto [tx, rx] = oneshot::channel<std::unique_ptr<int>>();
    EXPECT_EQ(rx.try_recv().error(), oneshot::TryRecvError::empty);
    // The sender is a parameter and not a capture: parameters move into the coroutine frame, while
    // captures would die with the temporary lambda at the end of this statement.
    auto sender = spawn([](oneshot::Sender<std::unique_ptr<int>> s) -> asio::awaitable<void> {
      co_await sleep(1ms);
      EXPECT_TRUE(s.send(std::make_unique<int>(4)).has_value());
    }(std::move(tx)));
    auto v = co_await rx.recv();
    EXPECT_TRUE(v.has_value());
    if (v) {
      EXPECT_EQ(**v, 4);
    }
    co_await sender.join();

    auto [tx2, rx2] = oneshot::channel<int>();
    { auto gone = std::move(tx2); }
    // Dropping the sender without sending ends the wait with nullopt.
    EXPECT_EQ(co_await rx2.recv(), std::nullopt);
  }());
}

TEST_F(RuntimeChannels, OneshotSendToADroppedReceiverGivesTheValueBack) {
  auto [tx, rx] = oneshot::channel<std::string>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  auto r = tx.send("kept");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "kept");

  auto [tx2, rx2] = oneshot::channel<int>();
  // Closing the receiver while it still exists refuses the send just as dropping it does.
  rx2.close();
  EXPECT_EQ(tx2.send(1).error(), 1);
}

TEST_F(RuntimeChannels, OneshotSenderLearnsWhenTheReceiverGoes) {
  auto [tx, rx] = oneshot::channel<int>();
  // The receiver may be dropped before or after this task begins to wait; closed() has to return
  // in both orders.
  auto waiter = rt.spawn([](oneshot::Sender<int> s) -> asio::awaitable<bool> {
    co_await s.closed();
    co_return s.is_closed();
  }(std::move(tx)));
  { auto gone = std::move(rx); }
  EXPECT_TRUE(waiter.blocking_join());
}

TEST_F(RuntimeChannels, MpscReceiveEndsWhenEverySenderIsGoneAndTheQueueIsDrained) {
  rt.block_on([]() -> asio::awaitable<void> {
    auto [tx, rx] = mpsc::channel<int>(8);
    std::vector<JoinHandle<void>> producers;
    for (int p = 0; p < 3; ++p) {
      // Each value encodes its producer and position: 2049 is number 49 from producer 2. Each task
      // holds its own copy of the sender.
      producers.push_back(spawn([](mpsc::Sender<int> s, int base) -> asio::awaitable<void> {
        for (int i = 0; i < 50; ++i) EXPECT_TRUE((co_await s.send(base + i)).has_value());
      }(tx, p * 1000)));
    }
    { auto gone = std::move(tx); }
    // Starting at -1 lets position 0 pass the strictly-greater check.
    std::vector<int> last(3, -1);
    int count = 0;
    // This loop can end only because the original sender was dropped above; while one sender
    // lives, an empty queue keeps recv waiting.
    while (auto v = co_await rx.recv()) {
      const int p = *v / 1000;
      EXPECT_GT(*v % 1000, last[p]) << "order within one producer";
      last[p] = *v % 1000;
      ++count;
    }
    EXPECT_EQ(count, 150);
    for (auto& h : producers) co_await h.join();
    EXPECT_EQ(rx.try_recv().error(), mpsc::TryRecvError::disconnected);
  }());
}

TEST_F(RuntimeChannels, MpscSendFailsWithTheValueWhenTheReceiverIsGone) {
  rt.block_on([]() -> asio::awaitable<void> {
    auto [tx, rx] = mpsc::channel<std::string>(1);
    // This fills the single place, so the next send has to wait.
    EXPECT_TRUE((co_await tx.send("a")).has_value());
    // A sender waiting for room learns of the drop and gets its value back.
    auto blocked = spawn([](mpsc::Sender<std::string> s) -> asio::awaitable<std::string> {
      auto r = co_await s.send("b");
      co_return r ? std::string("sent") : r.error().value;
    }(tx));
    // The pause lets the task reach its wait. Should it start later, its send still fails with
    // "b", so the result does not hang on timing.
    co_await sleep(1ms);
    { auto gone = std::move(rx); }
    EXPECT_EQ(co_await blocked.join(), "b");
    EXPECT_TRUE(tx.is_closed());
    auto r = co_await tx.send("c");
    EXPECT_TRUE(!r && r.error().value == "c");
    auto t = tx.try_send("d");
    EXPECT_TRUE(!t && t.error().is_closed() && t.error().value == "d");

    auto [utx, urx] = mpsc::unbounded_channel<int>();
    urx.close();
    EXPECT_EQ(utx.send(3).error().value, 3);
  }());
}

TEST_F(RuntimeChannels, MpscTrySendOnAFullChannelReportsFullAndOccupancy) {
  auto [tx, rx] = mpsc::channel<int>(2);
  EXPECT_EQ(tx.max_capacity(), 2u);
  // capacity() counts the free places and changes with the queue, while max_capacity() is the size
  // given at creation.
  EXPECT_EQ(tx.capacity(), 2u);
  EXPECT_TRUE(tx.try_send(1).has_value());
  EXPECT_TRUE(tx.try_send(2).has_value());
  EXPECT_EQ(tx.capacity(), 0u);
  EXPECT_EQ(rx.len(), 2u);
  auto r = tx.try_send(3);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_full());
  EXPECT_EQ(r.error().value, 3);
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(tx.capacity(), 1u);
  EXPECT_TRUE(tx.try_send(3).has_value());
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_EQ(rx.try_recv().value(), 3);
  EXPECT_EQ(rx.try_recv().error(), mpsc::TryRecvError::empty);
}

TEST_F(RuntimeChannels, MpscBoundedSendWaitsForRoom) {
  rt.block_on([]() -> asio::awaitable<void> {
    auto [tx, rx] = mpsc::channel<int>(1);
    co_await tx.send(1);
    auto second = spawn([](mpsc::Sender<int> s) -> asio::awaitable<void> { co_await s.send(2); }(tx));
    co_await sleep(2ms);
    // A task that is slow to start is unfinished too, so a loaded machine cannot make this check
    // fail.
    EXPECT_FALSE(second.is_finished());
    EXPECT_EQ(co_await rx.recv(), 1);
    co_await second.join();
    EXPECT_EQ(co_await rx.recv(), 2);
  }());
}

TEST_F(RuntimeChannels, MpscHalfRoomHoldsUntilTheReceiverTookHalfTheChannel) {
  // {capacity, queued, whether a producer of runs may go on}
  struct Case {
    std::size_t capacity, queued;
    bool half;
  };
  // The limit is twice the queued count against the capacity: with 4 places, 2 queued is half room
  // (4 <= 4) and 3 is not (6 > 4).
  for (const Case c : {Case{1, 0, true}, Case{1, 1, false}, Case{2, 1, true}, Case{2, 2, false}, Case{4, 2, true},
                       Case{4, 3, false}, Case{32, 16, true}, Case{32, 17, false}}) {
    auto [tx, rx] = mpsc::channel<int>(c.capacity);
    for (std::size_t i = 0; i < c.queued; ++i) ASSERT_TRUE(tx.try_send(1).has_value());
    EXPECT_EQ(tx.has_half_room(), c.half) << c.capacity << " " << c.queued;
  }
  rt.block_on([]() -> asio::awaitable<void> {
    auto [tx, rx] = mpsc::channel<int>(4);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(tx.try_send(i).has_value());
    // Each take that leaves more than half queued leaves the producer waiting:
    // what it sees on waking is what the receiver left.
    auto producer = spawn([](mpsc::Sender<int> s) -> asio::awaitable<std::size_t> {
      co_await s.half_room();
      co_return s.len();
    }(tx));
    EXPECT_EQ(rx.try_recv().value(), 0);
    EXPECT_FALSE(tx.has_half_room());
    EXPECT_EQ(rx.try_recv().value(), 1);
    // The two takes left 2 of 4 queued and nothing is sent before this join, so a producer woken
    // too early, at 3, would show here.
    EXPECT_LE(co_await producer.join(), 2u);
    // A receiver that goes ends the wait.
    EXPECT_TRUE(tx.try_send(4).has_value());
    // With these two sends the queue is back at 4, above half, so only the receiver's going can
    // release the next waiter.
    EXPECT_TRUE(tx.try_send(5).has_value());
    auto orphan = spawn([](mpsc::Sender<int> s) -> asio::awaitable<void> { co_await s.half_room(); }(tx));
    { auto gone = std::move(rx); }
    co_await orphan.join();
  }());
}

TEST_F(RuntimeChannels, MpscCloseLetsTheReceiverDrain) {
  auto [tx, rx] = mpsc::unbounded_channel<int>();
  tx.send(1);
  tx.send(2);
  rx.close();
  EXPECT_FALSE(tx.send(3).has_value());
  // The values queued before the close still arrive, then nullopt follows although the sender is
  // alive.
  EXPECT_EQ(rx.blocking_recv(), 1);
  EXPECT_EQ(rx.blocking_recv(), 2);
  EXPECT_EQ(rx.blocking_recv(), std::nullopt);
}

TEST_F(RuntimeChannels, MpscDroppingTheReceiverReleasesQueuedValues) {
  auto held = std::make_shared<int>(1);
  auto [tx, rx] = mpsc::unbounded_channel<std::shared_ptr<int>>();
  tx.send(held);
  EXPECT_EQ(held.use_count(), 2);
  { auto gone = std::move(rx); }
  // The queued copy is destroyed with the receiver, even though the sender still holds the
  // channel.
  EXPECT_EQ(held.use_count(), 1);
}

TEST_F(RuntimeChannels, MpscWeakSendersDoNotKeepTheChannelOpen) {
  auto [tx, rx] = mpsc::channel<int>(4);
  auto weak = tx.downgrade();
  {
    auto strong = weak.upgrade();
    ASSERT_TRUE(strong.has_value());
    // The upgraded sender counts like any other: tx and strong make 2. It goes at the end of this
    // block, leaving tx as the last one.
    EXPECT_EQ(rx.sender_count(), 2u);
    EXPECT_TRUE(strong->try_send(1).has_value());
  }
  { auto gone = std::move(tx); }
  // A value is still queued here, but with no strong sender left the channel cannot be reopened.
  EXPECT_FALSE(weak.upgrade().has_value());
  EXPECT_EQ(rx.blocking_recv(), 1);
  EXPECT_EQ(rx.blocking_recv(), std::nullopt);

  auto [utx, urx] = mpsc::unbounded_channel<int>();
  auto uweak = utx.downgrade();
  ASSERT_TRUE(uweak.upgrade().has_value());
  { auto gone = std::move(utx); }
  EXPECT_FALSE(uweak.upgrade().has_value());
  EXPECT_EQ(urx.try_recv().error(), mpsc::TryRecvError::disconnected);
}

TEST_F(RuntimeChannels, MpscCancelledReceiveTakesNothing) {
  rt.block_on([]() -> asio::awaitable<void> {
    auto [tx, rx] = mpsc::unbounded_channel<int>();
    // The receiver is passed by reference so that it outlives the aborted task and can be read
    // afterwards.
    auto receiver = spawn([](mpsc::Receiver<int>& r) -> asio::awaitable<void> { co_await r.recv(); }(rx));
    co_await sleep(1ms);
    receiver.abort();
    // Waiting for the task to end comes before touching rx again, since the receiver has one user
    // at a time.
    auto outcome = co_await receiver.wait();
    EXPECT_TRUE(!outcome && outcome.error().is_cancelled());
    tx.send(5);
    // The cancelled wait must not swallow a value sent after it.
    EXPECT_EQ(rx.try_recv().value(), 5);
  }());
}

TEST_F(RuntimeChannels, MpscAcrossThreadsUnderLoad) {
  constexpr int producers = 4;
  constexpr int per = 2000;
  auto [tx, rx] = mpsc::channel<int>(16);
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([s = tx]() mutable {
      for (int i = 0; i < per; ++i) ASSERT_TRUE(s.blocking_send(i).has_value());
    });
  }
  { auto gone = std::move(tx); }
  // Draining comes before joining the threads: with only 16 places they block on a full channel,
  // and joining first would never return.
  auto total = rt.block_on([](mpsc::Receiver<int>& r) -> asio::awaitable<long> {
    long sum = 0;
    while (auto v = co_await r.recv()) sum += *v;
    co_return sum;
  }(rx));
  for (auto& t : threads) t.join();
  // Each producer sends 0 to 1999, which sums to 1999000, so four give 7996000; a lost or repeated
  // nonzero value changes the total.
  EXPECT_EQ(total, long{producers} * per * (per - 1) / 2);
}

}  // namespace
}  // namespace platform::runtime
