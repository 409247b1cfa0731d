/*
 * Tests the served-blobs state through its public functions, reading the locked state directly
 * where a count or flag has no accessor. One test runs the lookup through its answers, one follows
 * the in-flight count across two guards and a second registration, and one checks that a release
 * wakes a waiter even after its store was erased. The stores are bare clients with nothing behind
 * them, since the lookups only hand them on.
 */
#include "lumbrel-core/transport/quay/serving/serving.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/runtime/runtime.hpp"

namespace lumbrel_core::transport::quay::serving {
namespace {

Hash hash_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> a{};
  a.fill(b);
  return Hash(a);
}

// The receiving end is dropped on return, so nothing answers this client; a test that sends a
// request through it would need a real store.
BlobStoreClient client() {
  auto ch = platform::runtime::mpsc::channel<quay_blobs::api::StoreMessage>(1);
  return BlobStoreClient(std::move(ch.first));
}

std::string answer_name(const ServedAnswer& a) {
  if (std::holds_alternative<NotServed>(a)) return "not served";
  if (std::holds_alternative<NotHeld>(a)) return "not held";
  // The key tells which store the guard holds, so a case can check the choice as well as the
  // outcome.
  return "held by " + std::to_string(std::get<ServeGuard>(a).key());
}

platform::runtime::RuntimeOptions one_worker() {
  platform::runtime::RuntimeOptions o;
  o.worker_threads = 1;
  return o;
}

// Fails with an exception for a key that is not registered, so it cannot mistake a missing store
// for a count of zero.
std::uint64_t in_flight(const Serving& s, std::uint64_t key) {
  std::lock_guard lock(s.state->mutex);
  return s.state->state.stores.at(key).in_flight;
}

TEST(ServedBlobs, LookupTable) {
  // Each hash stands for one reason: ready and allowed, ready only in a leaving store, allowed but
  // ready nowhere, and ready but not allowed.
  const Hash allowed_ready = hash_of(1), allowed_leaving = hash_of(2), allowed_unready = hash_of(3),
             ready_not_allowed = hash_of(4);
  Serving s = new_serving();
  EXPECT_EQ(answer_name(is_blob_served(s, allowed_ready, true)), "not served");  // nothing allowed yet

  replace_allowed(*s.state, {allowed_ready, allowed_leaving, allowed_unready});
  register_store(*s.state, 1, client());
  add_ready_hash(*s.state, 1, allowed_ready);
  add_ready_hash(*s.state, 1, ready_not_allowed);
  register_store(*s.state, 2, client());
  add_ready_hash(*s.state, 2, allowed_leaving);
  // Set by hand, without the mutex: nothing else runs on this state during the test.
  s.state->state.stores.at(2).leaving = true;
  add_ready_hash(*s.state, 7, allowed_unready);  // no such store: nothing happens

  struct Case {
    Hash hash;
    bool single;
    std::string expected;
  };
  // "not held" needs an allowed hash that no live store has ready. A hash outside the allowed set
  // gives "not served" even when store 1 has it ready, because that check comes first.
  const std::vector<Case> cases = {
      {allowed_ready, true, "held by 1"},     {allowed_ready, false, "not served"},
      {allowed_leaving, true, "not held"},    {allowed_unready, true, "not held"},
      {ready_not_allowed, true, "not served"}, {hash_of(9), true, "not served"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_name(is_blob_served(s, c.hash, c.single)), c.expected);
  // Every guard above was dropped at once, and with it its hold.
  EXPECT_EQ(in_flight(s, 1), 0u);
}

TEST(ServedBlobs, GuardsCountRequestsInFlight) {
  Serving s = new_serving();
  const Hash h = hash_of(1);
  replace_allowed(*s.state, {h});
  register_store(*s.state, 5, client());
  add_ready_hash(*s.state, 5, h);
  // Both answers are kept in variables because a guard dropped at once would take its count with
  // it; held together they make 2.
  auto a = is_blob_served(s, h, true);
  auto b = is_blob_served(s, h, true);
  EXPECT_EQ(in_flight(s, 5), 2u);
  release_serve_guard(std::move(std::get<ServeGuard>(a)));
  EXPECT_EQ(in_flight(s, 5), 1u);

  // A second registration starts afresh; the old hold still ends cleanly.
  platform::runtime::Runtime rt(one_worker());
  register_store(*s.state, 5, client());
  // Key 6 was never registered, so this must change nothing and create no entry; the checks below
  // cover both key 5 and key 6.
  set_store_probe(*s.state, 6, Probe{rt.handle(), [](const Hash&) { return true; }});
  EXPECT_EQ(in_flight(s, 5), 0u);
  EXPECT_TRUE(s.state->state.stores.at(5).ready.empty());
  EXPECT_FALSE(s.state->state.stores.at(5).probe);
  EXPECT_FALSE(s.state->state.stores.contains(6));
  // The guard was counted in the replaced entry, while the new entry under key 5 stands at 0. The
  // release must leave it at 0 and not wrap round to a huge number.
  release_serve_guard(std::move(std::get<ServeGuard>(b)));
  EXPECT_EQ(in_flight(s, 5), 0u);
}

TEST(ServedBlobs, ReleaseAfterRemovalStillWakesWaiters) {
  platform::runtime::Runtime rt(one_worker());
  Serving s = new_serving();
  const Hash h = hash_of(1);
  replace_allowed(*s.state, {h});
  register_store(*s.state, 1, client());
  add_ready_hash(*s.state, 1, h);
  auto held = is_blob_served(s, h, true);
  // Taken before the release; a generation read afterwards would already include the wake, and the
  // waiter would park with nobody left to wake it.
  const std::uint64_t since = s.ended->generation();
  {
    std::lock_guard lock(s.state->mutex);
    s.state->state.stores.erase(1);
  }
  // Released before the waiter parks: the generation it took still sees it.
  release_serve_guard(std::move(std::get<ServeGuard>(held)));
  // The state and generation are passed as arguments, not captured: the coroutine's frame keeps
  // its parameters, while the temporary lambda is gone after this statement.
  auto woke = rt.spawn([](Serving st, std::uint64_t gen) -> asio::awaitable<bool> {
    co_await wait_ended_since(*st.ended, gen);
    co_return true;
  }(s, since));
  // A missed wake shows as a test that hangs here, not as a failed check.
  EXPECT_TRUE(woke.blocking_join());
  EXPECT_TRUE(s.state->state.stores.empty());
}

}  // namespace
}  // namespace lumbrel_core::transport::quay::serving
