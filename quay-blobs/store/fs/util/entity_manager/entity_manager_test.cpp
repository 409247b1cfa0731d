/*
 * Drives an EntityManager by hand in place of the store's main actor: a test sends commands,
 * spawns the runs it is handed back and ticks for the notices it expects. Operations and persists
 * report to one event channel, which tells a test how far an actor has got. Gates hold an
 * operation or a persist open, so overlaps and restarts happen at a chosen point without sleeping.
 * An actor that goes idle sends two notices, so a test that wants it pooled must tick twice.
 */
#include "quay-blobs/store/fs/util/entity_manager/entity_manager.hpp"

#include <gtest/gtest.h>

#include "platform/log/testing/capture.hpp"
#include "platform/runtime/runtime.hpp"

namespace quay_blobs::store::fs::util::entity_manager {
namespace {

using platform::runtime::mpsc::Receiver;
using platform::runtime::mpsc::UnboundedSender;

struct Global {};
struct State {
  int resets = 0;
  void reset() { ++resets; }
};
using Manager = EntityManager<Global, State>;
using Ctx = Manager::Context;

Hash hash_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> a{};
  a.fill(b);
  return Hash(a);
}

// What the operations and persists report, in order.
struct Event {
  std::string what;
  Hash hash;
};

class Driver {
 public:
  Driver() {
    auto [t, r] = platform::runtime::mpsc::unbounded_channel<Event>();
    events_tx_ = std::move(t);
    events_ = std::move(r);
    auto [gt, gr] = platform::runtime::mpsc::unbounded_channel<int>();
    persist_gate_tx_ = std::move(gt);
    persist_gate_ = std::make_shared<Receiver<int>>(std::move(gr));
  }

  Manager make_manager() {
    auto events = events_tx_;
    auto gate = persist_gate_;
    auto blocking = block_persist_;
    return Manager(std::make_shared<Global>(), [events, gate, blocking](const Ctx& c) -> asio::awaitable<void> {
      auto ev = events;
      (void)ev.send(Event{"persist", c.hash});
      // The event goes out before this wait and, for an idle actor, after its first notice, so
      // seeing "persist" means a tick will find that notice queued.
      if (*blocking) co_await gate->recv();
    });
  }

  // An operation that reports its start and waits for `release` (none: at once).
  Manager::Command op(std::shared_ptr<Receiver<int>> release = nullptr) {
    auto events = events_tx_;
    // The coroutine reads its captures from the closure, not from its own frame; the manager keeps
    // the command alive until the operation it started has ended.
    return [events, release](Manager::Arg arg) mutable -> asio::awaitable<void> {
      if (auto* active = std::get_if<task_arg::Active<Ctx>>(&arg)) {
        (void)events.send(Event{"start", active->context.hash});
        if (release) co_await release->recv();
        (void)events.send(Event{"end", active->context.hash});
      } else {
        (void)events.send(Event{std::holds_alternative<task_arg::Busy>(arg) ? "busy" : "dead", Hash()});
      }
    };
  }

  static std::pair<UnboundedSender<int>, std::shared_ptr<Receiver<int>>> gate() {
    auto [t, r] = platform::runtime::mpsc::unbounded_channel<int>();
    return {std::move(t), std::make_shared<Receiver<int>>(std::move(r))};
  }

  asio::awaitable<std::string> next_event() {
    auto e = co_await events_.recv();
    co_return e ? e->what : std::string("<closed>");
  }

  void spawn(std::optional<Manager::EntityTask> task) {
    if (task) tasks_.push_back(platform::runtime::spawn(std::move(*task)));
  }
  asio::awaitable<void> join_all() {
    for (auto& t : tasks_) {
      if (t.valid()) (void)co_await t.wait();
    }
  }

  UnboundedSender<Event> events_tx_;
  Receiver<Event> events_;
  UnboundedSender<int> persist_gate_tx_;
  std::shared_ptr<Receiver<int>> persist_gate_;
  // Shared with the persist closure, which reads it at each call, so a test can switch blocking on
  // or off after the manager is made.
  std::shared_ptr<bool> block_persist_ = std::make_shared<bool>(false);
  std::vector<platform::runtime::JoinHandle<void>> tasks_;
};

class EntityManagerTest : public ::testing::Test {
 protected:
  template <class F>
  void run(F body) {
    runtime_.block_on(body());
  }
  static platform::runtime::RuntimeOptions two_workers() {
    platform::runtime::RuntimeOptions o;
    o.worker_threads = 2;
    return o;
  }
  platform::runtime::Runtime runtime_{two_workers()};
};

TEST_F(EntityManagerTest, OneActorRunsAHashsOperationsTogetherThenIsPooledAndReused) {
  run([]() -> asio::awaitable<void> {
    Driver d;
    Manager m = d.make_manager();
    const Hash h1 = hash_of(1), h2 = hash_of(2);
    auto [r1, g1] = Driver::gate();
    auto [r2, g2] = Driver::gate();
    d.spawn(co_await m.entity_send(h1, d.op(g1)));
    EXPECT_FALSE(co_await m.entity_send(h1, d.op(g2)));  // same actor, no new task
    EXPECT_EQ(co_await d.next_event(), "start");
    EXPECT_EQ(co_await d.next_event(), "start");  // both run before either ends
    (void)r1.send(1);
    EXPECT_EQ(co_await d.next_event(), "end");
    (void)r2.send(1);
    EXPECT_EQ(co_await d.next_event(), "end");
    EXPECT_EQ(co_await d.next_event(), "persist");
    // The first tick moves the hash to ShuttingDown, where live_count still counts it; the second
    // removes it and pools the actor.
    EXPECT_FALSE(co_await m.tick());  // Shutdown
    EXPECT_FALSE(co_await m.tick());  // ShutdownComplete: pooled
    EXPECT_EQ(m.pool_size(), 1u);
    EXPECT_EQ(m.live_count(), 0u);
    // The pooled actor is taken for another hash, so the pool goes from 1 to 0, yet a new run is
    // handed back because its last one has ended.
    d.spawn(co_await m.entity_send(h2, d.op()));
    EXPECT_EQ(m.pool_size(), 0u);
    EXPECT_EQ(co_await d.next_event(), "start");
    EXPECT_EQ(co_await d.next_event(), "end");
    EXPECT_EQ(co_await d.next_event(), "persist");
    (void)co_await m.tick();
    (void)co_await m.tick();
    EXPECT_EQ(m.pool_size(), 1u);
    co_await m.shutdown();
    co_await d.join_all();
  });
}

TEST_F(EntityManagerTest, AFullInboxAnswersBusyAndAClosedOneAnswersDead) {
  platform::log::testing::CaptureLog log("quay_blobs::store::fs::util::entity_manager=warn");
  run([&]() -> asio::awaitable<void> {
    Driver d;
    Manager m = d.make_manager();
    const Hash h = hash_of(3);
    // The actor is not started, so its inbox fills up.
    auto unstarted = co_await m.entity_send(h, d.op());
    EXPECT_TRUE(unstarted);
    // The command above took one slot and these 31 take the rest of the default 32, so the next
    // send is refused.
    for (int i = 1; i < 32; ++i) EXPECT_FALSE(co_await m.entity_send(h, d.op()));
    (void)co_await m.entity_send(h, d.op());
    EXPECT_EQ(co_await d.next_event(), "busy");
    // The hash stays in the manager's map, so the next send meets the closed inbox rather than
    // creating a new actor.
    unstarted.reset();  // the actor is gone with its inbox
    (void)co_await m.entity_send(h, d.op());
    EXPECT_EQ(co_await d.next_event(), "dead");
    co_await m.shutdown();
  });
  EXPECT_EQ(log.count("Entity actor inbox is full, cannot send command to entity actor Hash(0303"), 1u);
  EXPECT_EQ(log.count("Entity actor inbox is closed, cannot send command to entity actor Hash(0303"), 1u);
}

TEST_F(EntityManagerTest, ARequestWhileTheActorPersistsRestartsItFresh) {
  run([]() -> asio::awaitable<void> {
    Driver d;
    *d.block_persist_ = true;
    Manager m = d.make_manager();
    const Hash h = hash_of(4);
    d.spawn(co_await m.entity_send(h, d.op()));
    EXPECT_EQ(co_await d.next_event(), "start");
    EXPECT_EQ(co_await d.next_event(), "end");
    EXPECT_EQ(co_await d.next_event(), "persist");
    EXPECT_FALSE(co_await m.tick());  // Shutdown: the inbox is parked
    // The parked sender still feeds the same channel, so the command waits there and no task comes
    // back while the persist is held.
    EXPECT_FALSE(co_await m.entity_send(h, d.op()));
    *d.block_persist_ = false;
    (void)d.persist_gate_tx_.send(1);
    // The flag was cleared before the gate opened, so the next persist will not block. This tick
    // finds the waiting command and hands back a new run of the same actor instead of pooling it.
    auto restarted = co_await m.tick();
    EXPECT_TRUE(restarted);
    EXPECT_EQ(m.pool_size(), 0u);
    d.spawn(std::move(restarted));
    EXPECT_EQ(co_await d.next_event(), "start");
    EXPECT_EQ(co_await d.next_event(), "end");
    EXPECT_EQ(co_await d.next_event(), "persist");
    (void)co_await m.tick();
    (void)co_await m.tick();
    EXPECT_EQ(m.pool_size(), 1u);
    co_await m.shutdown();
    co_await d.join_all();
  });
}

TEST_F(EntityManagerTest, ShutdownLetsRunningOperationsFinishThenPersistsOnce) {
  run([]() -> asio::awaitable<void> {
    Driver d;
    Manager m = d.make_manager();
    const Hash h = hash_of(5);
    auto [r, g] = Driver::gate();
    d.spawn(co_await m.entity_send(h, d.op(g)));
    EXPECT_EQ(co_await d.next_event(), "start");
    // Returns once Stop is queued, without waiting for the actor; the operation is still held by
    // its gate and can be released afterwards.
    co_await m.shutdown();
    (void)r.send(1);
    EXPECT_EQ(co_await d.next_event(), "end");
    EXPECT_EQ(co_await d.next_event(), "persist");
    co_await d.join_all();
    // Checked after the join, when the actor can report nothing more, so a second persist would
    // show here.
    EXPECT_EQ(d.events_.len(), 0u);
  });
}

TEST_F(EntityManagerTest, AFailingOperationLeavesItsHashDead) {
  run([]() -> asio::awaitable<void> {
    Driver d;
    Manager m = d.make_manager();
    const Hash h = hash_of(6);
    // The throw is caught in run_operation, passed on as a completion and rethrown by the actor's
    // run, so the spawned task itself fails.
    d.spawn(co_await m.entity_send(h, [](Manager::Arg) -> asio::awaitable<void> {
      throw std::runtime_error("operation failed");
      // Not reached, but it makes the lambda a coroutine, so the throw happens when it is awaited
      // and not when it is called.
      co_return;
    }));
    auto outcome = co_await d.tasks_.back().wait();
    EXPECT_FALSE(outcome);
    (void)co_await m.entity_send(h, d.op());
    // The failed run sent no notice, so the hash was still Live, with its inbox destroyed along
    // with the actor.
    EXPECT_EQ(co_await d.next_event(), "dead");
    co_await m.shutdown();
  });
}

}  // namespace
}  // namespace quay_blobs::store::fs::util::entity_manager
