/*
 * Checks the slot logic against a counting requester instead of the system's. `counted` raises
 * `requests` on each call and, unless `refuse` is set, hands out a `CountedHeld` whose lifetime
 * raises and lowers `held`; the tests run the coroutines to their end one at a time and compare
 * the counts. A `Counts` must outlive the requesters and held objects made from it, since both
 * keep references.
 */
#include "app/inhibit/inhibit.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/log/testing/capture.hpp"
#include "platform/runtime/runtime.hpp"

namespace lumbrel_app::inhibit {
namespace {

struct Counts {
  std::atomic<int> requests{0};
  std::atomic<int> held{0};
  std::atomic<bool> refuse{false};
};

class CountedHeld final : public Held {
 public:
  explicit CountedHeld(Counts& c) : c_(c) { c_.held++; }
  ~CountedHeld() override { c_.held--; }

 private:
  Counts& c_;
};

Requester counted(Counts& c) {
  return [&c]() -> std::expected<std::unique_ptr<Held>, std::string> {
    // Counted before the refusal is decided, so refused tries show up in `requests` too.
    c.requests++;
    if (c.refuse) return std::unexpected(std::string("refused"));
    return std::unique_ptr<Held>(std::make_unique<CountedHeld>(c));
  };
}

TEST(KeepAwake, HoldsOneRequestExactlyWhileBusy) {
  platform::runtime::Runtime rt;
  Counts c;
  auto request = counted(c);
  {
    KeepAwakeSlot slot;
    rt.block_on(keep_awake(slot, false, request));
    EXPECT_EQ(c.requests, 0);
    rt.block_on(keep_awake(slot, true, request));
    // The slot is already full here, so this call returns before it reaches the requester and the
    // count stays at 1.
    rt.block_on(keep_awake(slot, true, request));
    EXPECT_EQ(c.requests, 1);
    EXPECT_EQ(c.held, 1);
    rt.block_on(keep_awake(slot, false, request));
    EXPECT_EQ(c.held, 0);
    rt.block_on(keep_awake(slot, true, request));
    EXPECT_EQ(c.held, 1);
  }
  // A slot that goes while holding releases its request.
  EXPECT_EQ(c.held, 0);
}

TEST(KeepAwake, ARefusalIsLoggedAndTriedAgainNextTime) {
  platform::runtime::Runtime rt;
  platform::log::testing::CaptureLog log("warn");
  Counts c;
  c.refuse = true;
  auto request = counted(c);
  KeepAwakeSlot slot;
  rt.block_on(keep_awake(slot, true, request));
  EXPECT_FALSE(slot.held);
  EXPECT_EQ(log.count("cannot keep the computer awake"), 1u);
  EXPECT_TRUE(log.contains("the system did not accept the request to stay awake"));
  c.refuse = false;
  rt.block_on(keep_awake(slot, true, request));
  EXPECT_TRUE(slot.held);
  EXPECT_EQ(c.requests, 2);
}

TEST(KeepAwake, FollowingABusyStateAsksOncePerSpellEvenWhenRefused) {
  platform::runtime::Runtime rt;
  platform::log::testing::CaptureLog log("warn");
  Counts c;
  c.refuse = true;
  auto request = counted(c);
  KeepAwakeSlot slot;
  rt.block_on(follow_busy(slot, false, request));
  // The first true makes the one refused request; the four after it equal `slot.asked` and return
  // early.
  for (int i = 0; i < 5; ++i) rt.block_on(follow_busy(slot, true, request));
  EXPECT_EQ(c.requests, 1);
  EXPECT_EQ(log.count("cannot keep the computer awake"), 1u);
  // The next spell tries again, and a request held then lasts through the spell.
  c.refuse = false;
  // Nothing is held at this point, but the false still changes `slot.asked`, which lets the next
  // true through.
  rt.block_on(follow_busy(slot, false, request));
  for (int i = 0; i < 3; ++i) rt.block_on(follow_busy(slot, true, request));
  EXPECT_EQ(c.requests, 2);
  EXPECT_EQ(c.held, 1);
  rt.block_on(follow_busy(slot, false, request));
  EXPECT_EQ(c.held, 0);
}

}  // namespace
}  // namespace lumbrel_app::inhibit
