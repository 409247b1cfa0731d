// The receive loop's own decisions, with a scripted round in place of the
// real one, against an owner on the loopback network: what it retries, how
// long, what it carries and when it gives up.
#include "lumbrel-core/download/receive/receive.hpp"

#include <deque>

#include <gtest/gtest.h>

#include "lumbrel-core/disk/testing/fakes.hpp"
#include "lumbrel-core/store/sqlite/open.hpp"
#include "lumbrel-core/testing/owner/owner.hpp"
#include "lumbrel-core/testing/owner/reader.hpp"
#include "lumbrel-core/transport/quay/handler/serving_fixture.hpp"
#include "platform/fs/testing/temp_dir.hpp"
#include "platform/net/loopback.hpp"

namespace lumbrel_core::download::receive {
namespace {

namespace owner_fx = lumbrel_core::testing::owner;
namespace qf = transport::quay::fetcher;
using namespace std::chrono_literals;
using errors::FetchError;
using platform::net::LoopbackNetwork;
using platform::net::LoopbackOptions;
using platform::net::SecretKey;
using round::RoundInputs;
using round::RoundOutcome;
using transport::quay::handler::testing::write_file;

using Step = std::function<std::expected<RoundOutcome, DownloadError>(RoundInputs&)>;

DownloadError fetch_error(FetchError e) { return DownloadError(std::move(e)); }
// Copies the error on each call, because the last step of a script may run many times.
Step fails_with(FetchError e) {
  return [e](RoundInputs&) -> std::expected<RoundOutcome, DownloadError> { return std::unexpected(fetch_error(e)); };
}
// Leaves the round state alone, so the 10 bytes here are the summary's own and not the count of
// bytes received.
Step completes(std::uint64_t seq) {
  return [seq](RoundInputs&) -> std::expected<RoundOutcome, DownloadError> {
    round::RoundSummary s;
    s.seq = seq;
    s.bytes = 10;
    return RoundOutcome(round::Complete{s, true});
  };
}

// Joins a real state store, a real owner and a real fetcher on the loopback network to rounds that
// are scripted. `run` plays the script through `receive_and_follow_with`, while the callback and
// the runner record what the loop did for the tests to compare afterwards.
class ReceiveLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_ / "share" / "a.txt", 10);
    coffer_ = owner_fx::new_owner_coffer(dir_ / "share", dir_ / "cache");
    version_ = owner_fx::make_owner_version(coffer_, "Notes", 2);
    auto opened = store::sqlite::open_state_database(dir_ / "data");
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = *opened;
  }

  // Runs the loop with the scripted rounds; the last step repeats.
  std::expected<CompletionSummary, DownloadError> run(std::vector<Step> steps,
                                                      store::CofferKind kind = store::CofferKind::App) {
    platform::runtime::Runtime rt(owner_fx::two_workers());
    LoopbackNetwork net(rt.executor());
    // Stays in place if the coroutine ends early at its assertion, so the test then sees an error
    // and not a summary.
    std::expected<CompletionSummary, DownloadError> result = std::unexpected(DownloadError::DownloadCancelled{});
    rt.block_on([&]() -> asio::awaitable<void> {
      auto owner_ep = *net.bind(SecretKey::generate(), LoopbackOptions::accepting({std::string(qf::blobs_alpn),
                                                                                  "lumbrel/record/1"}));
      auto owner = owner_fx::start_owner(coffer_, owner_ep);
      // The owner has to serve its version before the loop starts, since the loop reaches for the
      // owner before each round.
      co_await owner_fx::serve_owner_version(owner, coffer_, version_);
      auto fetcher = co_await qf::open_fetcher_on(dir_ / "reader", *net.bind(SecretKey::generate()), "loopback");
      CO_ASSERT(fetcher);
      // All four waits are 1 ms, so scripts with many retries finish quickly.
      ReceiveContext context{*fetcher, store_, std::make_shared<disk::testing::FakeClock>(), ticket(owner_ep),
                             dir_ / "out", std::nullopt, nullptr, kind, {1ms, 1ms, 1ms, 1ms}};
      const detail::RoundRunner runner = [&](RoundInputs in) -> asio::awaitable<std::expected<RoundOutcome, DownloadError>> {
        // Counted before the event is emitted, so a round that a stop ends at its first event is
        // counted too.
        calls_ += 1;
        // Read before the step runs, because a step may empty the slot.
        carried_at_start_.push_back(in.state.carried.has_value());
        if (co_await in.events.emit(events::event::RoundStarted{0})) {
          co_return std::unexpected(DownloadError(DownloadError::DownloadCancelled{}));
        }
        // A reference into the vector, so the step may be erased only after it has run. The last
        // step is never erased and therefore repeats.
        Step& step = steps.size() > 1 ? steps.front() : steps.back();
        auto out = step(in);
        if (steps.size() > 1) steps.erase(steps.begin());
        co_return out;
      };
      // The context owns the fetcher that the loop uses, so it is moved out and closed only after
      // this has returned.
      result = co_await detail::receive_and_follow_with(context, stop_, callback_, runner);
      (void)co_await qf::fetcher_close(std::move(context.fetcher), false);
      co_await transport::quay::publisher::publisher_stop(owner.publisher);
    }());
    return result;
  }

  // Points the reader at the owner's loopback addresses and gives it the coffer's key, in place of
  // a link.
  ticket::Ticket ticket(const platform::net::Endpoint& owner) const {
    ticket::Ticket t;
    t.coffer_id = id();
    t.owner_node_id = owner.node_id().bytes();
    for (const auto& a : owner.node_addr().direct_addrs()) {
      t.hints.push_back(ticket::address_hint::Ipv4{a.address().to_v4().to_bytes(), a.port()});
    }
    t.key = coffer_.cipher_key;
    return t;
  }
  // The id is the public half of the owner's signing key, so the ticket and the rows of the store
  // name the same coffer.
  CofferId id() const { return CofferId(coffer_.signing_key->public_key()); }
  std::size_t count(std::size_t kind) const { return static_cast<std::size_t>(std::ranges::count(kinds_, kind)); }

  platform::fs::testing::TempDir dir_;
  owner_fx::OwnerCoffer coffer_;
  owner_fx::OwnerVersion version_;
  std::shared_ptr<store::StateStore> store_;
  events::StopSignal stop_;
  std::vector<std::size_t> kinds_;
  std::vector<std::string> retry_texts_;
  // Runs inside the callback, after the kind is recorded, so a test can act at an exact event.
  std::function<void(std::size_t)> on_kind_;
  // Its answer is always false. A test that wants to end the loop raises `stop_` instead.
  events::NoticeCallback callback_ = [this](events::ReceiverNotice n) {
    const auto& e = std::get<0>(n);
    kinds_.push_back(events::event_kind(e));
    if (const auto* r = std::get_if<events::event::RetryWait>(&e)) retry_texts_.push_back(r->reason);
    if (on_kind_) on_kind_(events::event_kind(e));
    return false;
  };
  int calls_ = 0;
  std::vector<bool> carried_at_start_;
};

// These have to match the numbers `event_kind` gives, as the tests compare the recorded kinds with
// them.
constexpr std::size_t loop_round_started = 0, retry_wait = 3, loop_partial_landed = 13;

TEST_F(ReceiveLoop, WaitsOutNotReadyAndReconnectsThenReturnsTheSummary) {
  auto r = run({fails_with(FetchError::NotReady{}), fails_with(FetchError::NotReady{}),
                [](RoundInputs&) -> std::expected<RoundOutcome, DownloadError> {
                  return std::unexpected(DownloadError(DownloadError::Reconnect{}));
                },
                [](RoundInputs& in) {
                  // Differs from the 10 bytes of the summary, to show that the loop reports its
                  // own running count beside the round's figure.
                  in.state.bytes_received = 77;
                  return completes(2)(in);
                }});
  ASSERT_TRUE(r) << r.error().message();
  // Two rounds that were not ready, one reconnect and the one that completes.
  EXPECT_EQ(calls_, 4);
  EXPECT_EQ(*r, (CompletionSummary{2, 10, 77, 0, 0, 0, 0}));
  // These waits are silent: `RetryWait` belongs to interruptions.
  EXPECT_EQ(count(retry_wait), 0u);
  // The row was made for this folder and client.
  const auto row = store_->get_joined_coffer(id()).value().value();
  EXPECT_EQ(row.output_dir, dir_ / "out");
  EXPECT_EQ(row.kind, store::CofferKind::App);
}

TEST_F(ReceiveLoop, TheEleventhRefusalOfACallIsReturned) {
  // Each round takes the carried failure out, as the real one does.
  auto r = run({[](RoundInputs& in) -> std::expected<RoundOutcome, DownloadError> {
    // Emptying the slot leaves the count of retries as the only limit that this test can reach.
    in.state.carried.reset();
    in.state.current = 2;
    return std::unexpected(fetch_error(FetchError::Refused{}));
  }});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the owner refused to send this data");
  // The first try and ten retries. The eleventh refusal finds the count used up and is returned.
  EXPECT_EQ(calls_, 11);
  ASSERT_EQ(carried_at_start_.size(), 11u);
  EXPECT_FALSE(carried_at_start_[0]);
  for (std::size_t i = 1; i < carried_at_start_.size(); ++i) EXPECT_TRUE(carried_at_start_[i]);
}

// The count still allows retries here, but the second refusal finds the first one unclaimed.
// Retrying would overwrite a failure that no round has dealt with.
TEST_F(ReceiveLoop, ARefusalWhileTheCarriedSlotIsFullIsReturned) {
  auto r = run({fails_with(FetchError::OwnerFailed{})});  // never takes the carried failure out
  ASSERT_FALSE(r);
  EXPECT_EQ(calls_, 2);
  EXPECT_TRUE(r.error().get_if<DownloadError::Fetch>()->error.is<FetchError::OwnerFailed>());
}

TEST_F(ReceiveLoop, InterruptionsBackOffAndANewByteStartsTheCountAgain) {
  std::vector<Step> steps;
  for (int i = 0; i < 3; ++i) steps.push_back(fails_with(FetchError::Interrupted{"reset"}));
  steps.push_back([](RoundInputs& in) -> std::expected<RoundOutcome, DownloadError> {
    // Grows once only. The rounds after it find the same count and are quiet again.
    in.state.bytes_received += 5;  // progress
    return std::unexpected(fetch_error(FetchError::Interrupted{"reset"}));
  });
  steps.push_back(fails_with(FetchError::Interrupted{"reset"}));
  auto r = run(std::move(steps));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the transfer was interrupted: reset");
  // 1, 2, 3, then 1 after the new bytes, 2, 3, 4, 5, and the sixth quiet one ends it.
  EXPECT_EQ(calls_, 9);
  // One less than the rounds, because the interruption that ends the call is returned without a
  // wait or an event.
  EXPECT_EQ(count(retry_wait), 8u);
  EXPECT_EQ(retry_texts_.front(), "reset");
}

// The stop is raised from inside the `RetryWait` callback, and that emit does not report it yet.
// The loop therefore goes on into a second round, whose `RoundStarted` emit ends the call, which
// makes two calls and not one.
TEST_F(ReceiveLoop, AStopEndsTheLoopAtItsNextEvent) {
  on_kind_ = [this](std::size_t kind) {
    if (kind == retry_wait) stop_.stop();
  };
  auto r = run({fails_with(FetchError::Interrupted{"reset"})});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<DownloadError::DownloadCancelled>());
  EXPECT_EQ(calls_, 2);
}

// `NotReady` alone would be retried without end. The call ends because the loop reads the row
// again before each round and finds it gone.
TEST_F(ReceiveLoop, ARowRemovedMidCallEndsIt) {
  auto r = run({[this](RoundInputs&) -> std::expected<RoundOutcome, DownloadError> {
    (void)store_->update_joined_coffer(id(), {store::JoinedChange::Forget{}});
    return std::unexpected(fetch_error(FetchError::NotReady{}));
  }});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "this coffer is not in the database");
  EXPECT_EQ(calls_, 1);
}

TEST_F(ReceiveLoop, APartialVersionIsFollowedUntilANewerOne) {
  // The owner serves seq 2; a partial seq 1 is followed to it at once.
  auto r = run({[](RoundInputs&) -> std::expected<RoundOutcome, DownloadError> { return RoundOutcome(round::Partial{1}); },
                completes(2)});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->seq, 2u);
  EXPECT_EQ(calls_, 2);
  // The whole list is compared, so an extra event about a retry or about the owner being away
  // would fail the test.
  EXPECT_EQ(kinds_, (std::vector<std::size_t>{loop_round_started, loop_partial_landed, loop_round_started}));
}

// The row exists before the call and belongs to the app, so joining is refused before any round is
// run.
TEST_F(ReceiveLoop, TheCommandLineClientNeverTakesTheAppsCoffer) {
  store::JoinedCoffer row;
  row.coffer_id = id();
  row.output_dir = dir_ / "app";
  row.kind = store::CofferKind::App;
  ASSERT_TRUE(store_->insert_joined_coffer(row));
  auto r = run({completes(2)}, store::CofferKind::Cli);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<DownloadError::AppReceives>());
  EXPECT_EQ(calls_, 0);
}

}  // namespace
}  // namespace lumbrel_core::download::receive
