// Following an owner on the loopback network: connections, reachability told
// once each way, newer versions, rejected records, and the runner's notices.
#include "lumbrel-core/download/follow/follow.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "lumbrel-core/testing/owner/owner.hpp"
#include "lumbrel-core/testing/owner/reader.hpp"
#include "lumbrel-core/transport/quay/handler/serving_fixture.hpp"
#include "lumbrel-core/transport/quay/report_protocol/exchange.hpp"
#include "platform/fs/testing/temp_dir.hpp"
#include "platform/net/loopback.hpp"

namespace lumbrel_core::download::follow {
namespace {

namespace owner_fx = lumbrel_core::testing::owner;
namespace qf = transport::quay::fetcher;
using namespace std::chrono_literals;
using transport::quay::handler::testing::eventually;
using transport::quay::handler::testing::write_file;
using transport::quay::report_protocol::within;
using platform::net::LoopbackNetwork;
using platform::net::LoopbackOptions;
using platform::net::SecretKey;

// Builds a ticket whose address hints are the owner's loopback addresses. `seq` and
// `manifest_hash` keep their defaults, and the tests that use it unchanged accept versions 1 and 2
// alike; the rejection case overrides both fields.
ticket::Ticket loop_ticket(const owner_fx::OwnerCoffer& coffer, const platform::net::Endpoint& owner) {
  ticket::Ticket t;
  t.coffer_id = CofferId(coffer.signing_key->public_key());
  t.owner_node_id = owner.node_id().bytes();
  for (const auto& a : owner.node_addr().direct_addrs()) {
    t.hints.push_back(ticket::address_hint::Ipv4{a.address().to_v4().to_bytes(), a.port()});
  }
  t.key = coffer.cipher_key;
  return t;
}

// The member order matters: `dir` must be constructed before `coffer`, whose initializer writes
// into it. The second file is written between the two versions, so version 2 has content that
// version 1 lacks.
struct FollowFixture {
  platform::fs::testing::TempDir dir;
  owner_fx::OwnerCoffer coffer;
  owner_fx::OwnerVersion v1, v2;
  FollowFixture() : coffer(make_coffer()) {
    v1 = owner_fx::make_owner_version(coffer, "Notes", 1);
    write_file(dir / "share" / "b.txt", 20);
    v2 = owner_fx::make_owner_version(coffer, "Notes", 2);
  }
  // Runs from the initializer list, when `dir` is the only member constructed, so it must not
  // touch the others.
  owner_fx::OwnerCoffer make_coffer() {
    write_file(dir / "share" / "a.txt", 10);
    return owner_fx::new_owner_coffer(dir / "share", dir / "cache");
  }
};

// Given to the owner's endpoint alone; the reader's is bound with the defaults.
LoopbackOptions owner_options() {
  return LoopbackOptions::accepting({std::string(qf::blobs_alpn), "lumbrel/record/1", "lumbrel/report/1"});
}

// Goes through four situations with one owner and one fetcher: a newer version at once, nothing
// new, an absence followed by a newer version, and a forged ticket. The order matters, since the
// last case needs version 2 to be the one served.
TEST(FollowCoffer, TellsEachAbsenceAndReturnOnceAndReturnsTheNewerVersion) {
  FollowFixture f;
  platform::runtime::Runtime rt(owner_fx::two_workers());
  LoopbackNetwork net(rt.executor());
  // The lambda is a temporary that lives until `block_on` returns, which keeps its captured
  // references valid while the coroutine is suspended.
  rt.block_on([&]() -> asio::awaitable<void> {
    auto owner_ep = *net.bind(SecretKey::generate(), owner_options());
    auto owner = owner_fx::start_owner(f.coffer, owner_ep);
    co_await owner_fx::serve_owner_version(owner, f.coffer, f.v1);
    auto fetcher = co_await qf::open_fetcher_on(f.dir / "reader", *net.bind(SecretKey::generate()), "loopback");
    CO_ASSERT(fetcher);
    const auto t = loop_ticket(f.coffer, owner_ep);

    // Told on the follow's task, read here while it runs.
    std::mutex told_m;
    // A message stands for an absence and an empty entry for a return.
    std::vector<std::optional<std::string>> told;
    ReachabilityCallback note = [&](const std::optional<FetchError>& e) {
      std::lock_guard lock(told_m);
      told.push_back(e ? std::optional(e->message()) : std::nullopt);
      return false;
    };
    auto first = co_await follow_coffer(1ms, *fetcher, t, note, 0);
    CO_ASSERT(first);
    // Known seq 0 is below the served 1, so the first exchange ends the call. The owner was never
    // away, so no return is told either.
    EXPECT_EQ(*first, 1u);
    EXPECT_TRUE(told.empty());

    // Known = current: it asks on and on and never returns by itself.
    auto idle = co_await within(100ms, follow_coffer(1ms, *fetcher, t, note, 1));
    // An empty result means the time ran out: with periods of 1 ms the follow had many chances to
    // return, but seq 1 is not greater than the known 1.
    EXPECT_FALSE(idle.has_value());

    // Away for many periods, back with a newer version.
    net.set_reachable(owner_ep.node_id(), false);
    // Spawned so that the test can change the network while the follow runs. It borrows the
    // fetcher, the ticket and the callback, which must stay alive until the wait below.
    auto follow = platform::runtime::spawn(follow_coffer(1ms, *fetcher, t, note, 1));
    // The network stays down until the first notice is in; restored earlier, the absence might
    // pass between two attempts and never be told.
    CO_ASSERT(co_await eventually([&] {
      std::lock_guard lock(told_m);
      return !told.empty();
    }));
    co_await platform::runtime::sleep(20ms);  // more failed attempts: told once only
    // The owner is reachable before version 2 is served, so the follow may first meet record 1
    // again. That tells the return but does not end the call, as 1 is still the known seq.
    net.set_reachable(owner_ep.node_id(), true);
    co_await owner_fx::serve_owner_version(owner, f.coffer, f.v2);
    auto newer = co_await follow.wait();
    // The outer test is for the spawned task's result, the inner one for the follow's own success
    // or error.
    CO_ASSERT(newer && *newer);
    EXPECT_EQ(**newer, 2u);
    // Away first, back last, and never the same twice in a row (under load a
    // record exchange may fail once more while the owner switches versions).
    std::string said;
    // The follow has finished by now, so `told` can be read without the lock.
    for (const auto& one : told) said += (one ? *one : std::string("back")) + "\n";
    EXPECT_TRUE(told.size() >= 2u && told.size() % 2 == 0) << said;
    // The same condition as above, but this one leaves the coroutine, so that `told[0]` is not
    // read from an empty list.
    CO_ASSERT(told.size() >= 2u && told.size() % 2 == 0);
    // Finding the text at position 0 makes this a prefix test; the rest of the message depends on
    // the network.
    EXPECT_EQ(told[0]->rfind("could not reach the owner of this coffer: ", 0), 0u);
    // Absences sit at even positions and returns at odd ones: one outage gives away, back, and an
    // extra failed exchange gives away, back, away, back.
    for (std::size_t i = 0; i < told.size(); ++i) EXPECT_EQ(told[i].has_value(), i % 2 == 0) << i;

    // The ticket's seq with another manifest: rejected.
    auto forged = t;
    // Seq 2 matches the record being served, so the differing hash is what fails. Verification
    // comes before the comparison with the known seq, and the follow ends instead of trying again.
    forged.seq = 2;
    forged.manifest_hash.fill(9);
    auto rejected = co_await follow_coffer(1ms, *fetcher, forged, note, 0);
    CO_ASSERT(!rejected);
    EXPECT_EQ(rejected.error().message(),
              "the owner's manifest record was rejected: manifest record 2 names a different manifest than the "
              "ticket with the same seq");

    (void)co_await qf::fetcher_close(std::move(*fetcher), false);
    co_await transport::quay::publisher::publisher_stop(owner.publisher);
  }());
}

// Calls the wait repeatedly with one set of flags, as a receive loop would, so each step starts
// from the state the previous one left.
TEST(WaitForOwner, AwayIsAnErrorBeforeAPartialVersionAndAWaitAfter) {
  FollowFixture f;
  platform::runtime::Runtime rt(owner_fx::two_workers());
  LoopbackNetwork net(rt.executor());
  events::StopSignal stop;
  std::vector<std::size_t> kinds;
  events::NoticeCallback callback = [&](events::ReceiverNotice n) {
    // Events from the sink arrive as the notice's first alternative; `std::get` would throw on
    // another one.
    kinds.push_back(events::event_kind(std::get<0>(n)));
    return false;
  };
  events::DownloadEvents sink(stop, nullptr, callback);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto owner_ep = *net.bind(SecretKey::generate(), owner_options());
    auto owner = owner_fx::start_owner(f.coffer, owner_ep);
    auto fetcher = co_await qf::open_fetcher_on(f.dir / "reader", *net.bind(SecretKey::generate()), "loopback");
    CO_ASSERT(fetcher);
    const auto t = loop_ticket(f.coffer, owner_ep);
    Reachability flags;
    net.set_reachable(owner_ep.node_id(), false);

    // Both flags are still false, so the failure comes straight back and no event is sent.
    auto early = co_await wait_for_owner(flags, *fetcher, t, sink, 1ms);
    CO_ASSERT(!early);
    EXPECT_EQ(early.error().message().rfind("could not reach the owner of this coffer: ", 0), 0u);
    EXPECT_TRUE(kinds.empty());

    // The same failure now leads to a wait. The first of the three calls sets `owner_away` and
    // sends the event; the other two find it set and just sleep.
    flags.partial_landed = true;
    for (int i = 0; i < 3; ++i) {
      auto again = co_await wait_for_owner(flags, *fetcher, t, sink, 1ms);
      CO_ASSERT(again && std::holds_alternative<OwnerAgain>(*again));
    }
    EXPECT_EQ(kinds, (std::vector<std::size_t>{14}));  // OwnerAway once
    net.set_reachable(owner_ep.node_id(), true);
    // `owner_away` is still set from the loop above, which is why this successful connect also
    // sends OwnerBack, kind 15.
    auto back = co_await wait_for_owner(flags, *fetcher, t, sink, 1ms);
    CO_ASSERT(back && std::holds_alternative<HeldConnection>(*back));
    EXPECT_EQ(kinds, (std::vector<std::size_t>{14, 15}));
    EXPECT_FALSE(flags.owner_away);

    // A stop answered to OwnerAway is the loop's cancellation.
    net.set_reachable(owner_ep.node_id(), false);
    // The return cleared `owner_away`, so the next failure sends an event again and meets the
    // stop. The callback itself still answers false, so the cancellation comes from the signal.
    stop.stop();
    auto stopped = co_await wait_for_owner(flags, *fetcher, t, sink, 1ms);
    CO_ASSERT(!stopped);
    EXPECT_TRUE(stopped.error().is<DownloadError::DownloadCancelled>());

    (void)co_await qf::fetcher_close(std::move(*fetcher), false);
    co_await transport::quay::publisher::publisher_stop(owner.publisher);
  }());
}

TEST(ReachabilityNotice, BuildsTheRunnersNotices) {
  std::vector<events::ReceiverNotice> notices;
  events::NoticeCallback callback = [&](events::ReceiverNotice n) {
    notices.push_back(std::move(n));
    // True for the third notice alone, so the expectations below can tell a passed-on answer from
    // a constant one.
    return notices.size() == 3;
  };
  const auto note = report_reachability_notice(callback, 15s, 42);
  // U+202E at the end of the reason shows that the message is escaped on its way into the notice.
  EXPECT_FALSE(note(FetchError(FetchError::Unreachable{"no route \u202e"})));
  EXPECT_FALSE(note(FetchError(FetchError::UnknownCoffer{})));
  EXPECT_TRUE(note(std::nullopt));  // the runner's answer comes back
  ASSERT_EQ(notices.size(), 3u);
  const auto& away = std::get<events::OwnerAwayNotice>(notices[0]);
  EXPECT_EQ(away.wait, 15s);
  EXPECT_FALSE(away.not_shared);
  EXPECT_EQ(away.reason, std::optional<std::string>("could not reach the owner of this coffer: no route \\u{202e}"));
  const auto& gone = std::get<events::OwnerAwayNotice>(notices[1]);
  // The unknown coffer has its own flag, so its error text is left out.
  EXPECT_TRUE(gone.not_shared);
  EXPECT_FALSE(gone.reason.has_value());
  EXPECT_EQ(std::get<events::OwnerBackNotice>(notices[2]).value, 42u);
}

}  // namespace
}  // namespace lumbrel_core::download::follow
