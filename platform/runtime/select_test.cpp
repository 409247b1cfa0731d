/*
 * Runs select inside coroutines on a two-worker runtime and checks that a branch which does not
 * win leaves its source untouched. Where several branches are ready at once the winner is random,
 * so the tests either accept both outcomes or loop until the wanted one turns up. Tasks borrow
 * channels and notifies from the test's coroutine frame, so a test lets such a task end before
 * that frame goes away. Producers on plain threads add real contention in one case.
 */
#include "platform/runtime/select.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/broadcast.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/watch.hpp"

namespace platform::runtime {
namespace {

using namespace std::chrono_literals;

class RuntimeSelect : public ::testing::Test {
 protected:
  static RuntimeOptions options() {
    RuntimeOptions o;
    o.worker_threads = 2;
    return o;
  }
  // GoogleTest builds a new fixture for each test, so no task or timer carries over from one test
  // to the next.
  Runtime rt{options()};
};

TEST_F(RuntimeSelect, LosingChannelKeepsItsMessage) {
  rt.block_on([]() -> asio::awaitable<void> {
    auto [atx, arx] = mpsc::unbounded_channel<int>();
    auto [btx, brx] = mpsc::unbounded_channel<int>();
    atx.send(1);
    btx.send(2);
    // Both channels are ready in the first round, so the random start decides. Whichever branch
    // wins, the other channel must still hand out its own message afterwards.
    auto r = co_await select(on_recv(arx), on_recv(brx));
    if (r.index() == 0) {
      EXPECT_EQ(std::get<0>(r), 1);
      EXPECT_EQ(brx.try_recv().value(), 2);
    } else {
      EXPECT_EQ(std::get<1>(r), 2);
      EXPECT_EQ(arx.try_recv().value(), 1);
    }

    auto [otx, orx] = oneshot::channel<std::string>();
    otx.send("kept");
    Notify never;
    // The notify has no permit, while a zero sleep has already reached its deadline at the first
    // check, so branch 1 wins whatever the start.
    auto n = co_await select(on_notified(never), on_sleep(0ms));
    EXPECT_EQ(n.index(), 1u);
    // A oneshot branch that loses against a ready deadline keeps its value.
    for (;;) {
      // A deadline one second in the past is ready in each round, so the oneshot wins only when
      // the random start favours it. Looping until it does puts the value through any number of
      // lost rounds first.
      auto s = co_await select(on_deadline(Clock::now() - 1s), on_recv(orx));
      if (s.index() == 1) {
        EXPECT_EQ(std::get<1>(s), std::optional<std::string>("kept"));
        break;
      }
    }
  }());
}

TEST_F(RuntimeSelect, IsFairBetweenReadyBranches) {
  rt.block_on([]() -> asio::awaitable<void> {
    auto [atx, arx] = mpsc::unbounded_channel<int>();
    auto [btx, brx] = mpsc::unbounded_channel<int>();
    // 400 messages per channel match the 400 selects below, so neither channel can run dry even if
    // it won each time.
    for (int i = 0; i < 400; ++i) {
      atx.send(i);
      btx.send(i);
    }
    int a = 0;
    int b = 0;
    for (int i = 0; i < 400; ++i) {
      auto r = co_await select(on_recv(arx), on_recv(brx));
      (r.index() == 0 ? a : b)++;
    }
    // A fair choice gives about 200 wins with a standard deviation of 10, so the bound of 100
    // leaves ample room for chance yet still catches a fixed order.
    EXPECT_GT(a, 100);
    EXPECT_GT(b, 100);
    // 800 were sent and 400 selects took one each, so 400 must remain; a losing branch that
    // consumed its message would lower this.
    EXPECT_EQ(arx.len() + brx.len(), 400u);
  }());
}

TEST_F(RuntimeSelect, NothingIsLostUnderConcurrentSendsAndTimeouts) {
  constexpr int per = 3000;
  auto [atx, arx] = mpsc::channel<int>(8);
  auto [btx, brx] = mpsc::channel<int>(8);
  // The thread owns the sender, so the channel closes once the thread's callable is destroyed.
  // That close is what lets the receiving loop end.
  std::thread pa([s = std::move(atx)]() mutable {
    for (int i = 0; i < per; ++i) s.blocking_send(i);
  });
  std::thread pb([s = std::move(btx)]() mutable {
    for (int i = 0; i < per; ++i) s.blocking_send(i);
  });
  const auto counts = rt.block_on([](mpsc::Receiver<int>& a, mpsc::Receiver<int>& b) -> asio::awaitable<std::vector<long>> {
    std::vector<long> got(3, 0);  // a, b, timeouts
    int next_a = 0;
    int next_b = 0;
    bool a_open = true;
    bool b_open = true;
    while (a_open || b_open) {
      // The timeout is short enough to compete with arriving messages, so selects also get to park
      // and be given up while a send is under way.
      auto r = co_await select(on_recv(a), on_recv(b), on_sleep(10us));
      if (r.index() == 0) {
        auto& v = std::get<0>(r);
        // An empty optional means the channel is closed and drained, not that a message was empty.
        if (!v) {
          a_open = false;
          // A closed branch stays ready; watch the other one only.
          while (auto x = co_await b.recv()) {
            EXPECT_EQ(*x, next_b++);
            ++got[1];
          }
          b_open = false;
        } else {
          // The values are consecutive, so a lost, repeated or reordered message shows up here at
          // once: if 5 vanished, 6 would arrive while 5 is expected.
          EXPECT_EQ(*v, next_a++);
          ++got[0];
        }
      } else if (r.index() == 1) {
        auto& v = std::get<1>(r);
        if (!v) {
          b_open = false;
          while (auto x = co_await a.recv()) {
            EXPECT_EQ(*x, next_a++);
            ++got[0];
          }
          a_open = false;
        } else {
          EXPECT_EQ(*v, next_b++);
          ++got[1];
        }
      } else {
        // Timeouts are counted but not asserted, as their number depends on scheduling.
        ++got[2];
      }
    }
    co_return got;
  }(arx, brx));
  // The coroutine returns only after both channels have closed, so the producers have no sends
  // left and these joins cannot block on a full channel.
  pa.join();
  pb.join();
  EXPECT_EQ(counts[0], per);
  EXPECT_EQ(counts[1], per);
}

TEST_F(RuntimeSelect, CancelledSelectTakesNothing) {
  rt.block_on([]() -> asio::awaitable<void> {
    auto [tx, rx] = mpsc::unbounded_channel<int>();
    Notify n;
    auto waiter = spawn([](mpsc::Receiver<int>& r, Notify& nn) -> asio::awaitable<void> {
      // None of the three branches becomes ready before the abort, so the select is cancelled
      // while parked.
      co_await select(on_recv(r), on_notified(nn), on_sleep(1h));
    }(rx, n));
    co_await sleep(1ms);
    waiter.abort();
    // Waiting for the end matters twice: the task holds references to rx and n, and its
    // registrations must be gone before the send and notify below.
    auto out = co_await waiter.wait();
    EXPECT_TRUE(!out && out.error().is_cancelled());
    tx.send(3);
    n.notify_one();
    EXPECT_EQ(rx.try_recv().value(), 3);
    // With no waiter left, notify_one had to store its permit; a leftover registration would have
    // swallowed it.
    EXPECT_TRUE(n.try_notified());
  }());
}

TEST_F(RuntimeSelect, WaitsForTheFirstOfJoinNotifyWatchAndBroadcast) {
  rt.block_on([]() -> asio::awaitable<void> {
    auto slow = spawn([]() -> asio::awaitable<int> {
      co_await sleep(1h);
      co_return 1;
    }());
    auto quick = spawn([]() -> asio::awaitable<int> {
      co_await sleep(1ms);
      co_return 2;
    }());
    // Joining consumes the winner's handle through finish_join, so quick becomes invalid while
    // slow can still be joined or aborted.
    auto r = co_await select(on_join(slow), on_join(quick));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_EQ(std::get<1>(r).value(), 2);
    EXPECT_FALSE(quick.valid());
    EXPECT_TRUE(slow.valid());
    slow.abort();

    auto [wtx, wrx] = watch::channel<int>(0);
    auto [btx, brx] = broadcast::channel<int>(4);
    Notify n;
    // The sender is moved into the task, so it dies with the task and the receiver later sees its
    // end.
    auto poke = spawn([](watch::Sender<int> w) -> asio::awaitable<void> {
      co_await sleep(1ms);
      w.send_replace(5);
    }(std::move(wtx)));
    // The three losing branches stay parked until the watch changes, so this covers a wake from
    // one source among four registrations.
    auto c = co_await select(on_notified(n), on_changed(wrx), on_recv(brx), on_sleep(1h));
    EXPECT_EQ(c.index(), 1u);
    EXPECT_TRUE(std::get<1>(c));
    EXPECT_EQ(*wrx.borrow(), 5);
    co_await poke.join();
    // The sender is gone now: the watch branch reports it.
    auto d = co_await select(on_changed(wrx), on_sleep(1h));
    EXPECT_EQ(d.index(), 0u);
    // The change to 5 was already taken by the previous select, so what is left to report is the
    // missing sender, given as false.
    EXPECT_FALSE(std::get<0>(d));

    btx.send(8);
    // The broadcast branch lost an earlier select, yet its receiver must still get a value sent
    // afterwards.
    auto e = co_await select(on_notified(n), on_recv(brx));
    EXPECT_EQ(e.index(), 1u);
    EXPECT_EQ(std::get<1>(e).value(), 8);
  }());
}

TEST_F(RuntimeSelect, NotifyPermitPassesOnWhenItsSelectTakesAnotherBranch) {
  rt.block_on([]() -> asio::awaitable<void> {
    Notify n;
    auto [tx, rx] = mpsc::unbounded_channel<int>();
    // A second waiter that only waits for the notify.
    auto plain = spawn([](Notify& nn) -> asio::awaitable<int> {
      co_await nn.notified();
      co_return 1;
    }(n));
    // Gives plain time to queue on the notify, so that it competes with the select for the single
    // permit.
    co_await sleep(1ms);
    tx.send(1);
    // Whatever this select takes, the one permit ends up with someone.
    n.notify_one();
    auto r = co_await select(on_recv(rx), on_notified(n));
    if (r.index() == 0) {
      // The select took the message, so the permit must reach plain, directly or through the
      // losing branch's pass_on. A dropped permit would leave this join hanging.
      EXPECT_EQ(co_await plain.join(), 1);
    } else {
      // The select used up the permit, so plain must still be waiting; one notify_one may not
      // release two waiters.
      EXPECT_FALSE(plain.is_finished());
      plain.abort();
      auto ended = co_await plain.wait();  // it uses `n`: let it end first
      EXPECT_FALSE(ended.has_value());
    }
  }());
}

}  // namespace
}  // namespace platform::runtime
