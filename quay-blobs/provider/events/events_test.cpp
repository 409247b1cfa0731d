/*
 * Drives senders and reporters on a one-worker runtime and checks what reaches the observer's end.
 * The tests cover GET modes, a refusal, a full update stream and lost receivers. Most of them send
 * and read in one coroutine, which works because the event channel has room; the intercept test
 * needs a second task to answer.
 */
#include "quay-blobs/provider/events/events.hpp"

#include <gtest/gtest.h>

#include "platform/runtime/runtime.hpp"

namespace quay_blobs::provider::events {
namespace {

using asio::awaitable;

// Blocks until the coroutine ends; body lives in this frame, so a lambda's captures stay valid
// across its suspensions.
template <class F>
void run(F body) {
  platform::runtime::RuntimeOptions o;
  o.worker_threads = 1;
  platform::runtime::Runtime rt(o);
  rt.block_on(body());
}

GetRequest request() { return GetRequest{Hash::of({}), ChunkRangesSeq()}; }

TEST(ProviderEvents, OpenRequestFollowsTheGetMode) {
  struct Case {
    RequestEventMode mode;
    bool channel;
    std::optional<std::string> error;
    TransferReporter::Updates updates;
    std::size_t messages;
  };
  using U = TransferReporter::Updates;
  // The intercept modes are left out, since nothing here would answer and open_request would wait
  // for ever.
  const std::vector<Case> cases{
      {RequestEventMode::None, true, {}, U::Off, 0},
      {RequestEventMode::Notify, true, {}, U::Quiet, 1},
      {RequestEventMode::NotifyLog, true, {}, U::Logging, 1},
      {RequestEventMode::Disabled, true, "permission", U::Off, 0},
      {RequestEventMode::NotifyLog, false, {}, U::Off, 0},
      {RequestEventMode::Disabled, false, "permission", U::Off, 0},
  };
  for (const Case& c : cases) {
    run([&]() -> awaitable<void> {
      auto [tx, rx] = new_event_channel(32, EventMask{.get = c.mode});
      // Without a channel the sender keeps the mask, which is how Disabled can still refuse.
      EventSender sender = c.channel ? tx : EventSender(tx.mask(), std::nullopt);
      auto opened = co_await sender.open_request(request(), 7, 3);
      EXPECT_EQ(opened.has_value(), !c.error) << static_cast<int>(c.mode);
      if (!opened) {
        EXPECT_EQ(opened.error().message(), *c.error);
        EXPECT_EQ(progress_error_code(opened.error()), 1u);
      } else {
        EXPECT_EQ(opened->updates(), c.updates) << static_cast<int>(c.mode);
      }
      EXPECT_EQ(rx.len(), c.messages) << static_cast<int>(c.mode);
      if (c.messages == 1) {
        auto m = rx.try_recv();
        EXPECT_TRUE(m && std::holds_alternative<proto::GetNotice>(*m));
      }
    });
  }
}

TEST(ProviderEvents, AnInterceptRefusalForALimit) {
  run([]() -> awaitable<void> {
    auto [tx, rx] = new_event_channel(32, EventMask{.get = RequestEventMode::Intercept});
    // The receiver is passed as a parameter, so it lives in the coroutine's frame; a capture would
    // die with the temporary lambda.
    auto answering = platform::runtime::spawn([](EventReceiver r) -> awaitable<void> {
      auto m = co_await r.recv();
      if (auto* ask = m ? std::get_if<proto::GetAsk>(&*m) : nullptr) {
        (void)ask->answer.send(EventAnswer(std::unexpected(RefusalReason::Limit)));
      }
    }(std::move(rx)));
    // Suspends until the spawned task has answered.
    auto opened = co_await tx.open_request(request(), 1, 0);
    EXPECT_FALSE(opened);
    if (!opened) {
      EXPECT_EQ(opened.error().message(), "limit");
      EXPECT_EQ(progress_error_code(opened.error()), 2u);
    }
    co_await answering.join();
  });
}

TEST(ProviderEvents, ProgressIsDroppedWhenTheStreamIsFull) {
  run([]() -> awaitable<void> {
    auto [tx, rx] = new_event_channel(32, EventMask{.get = RequestEventMode::NotifyLog});
    auto reporter = co_await tx.open_request(request(), 1, 0);
    EXPECT_TRUE(reporter);
    // An ASSERT macro would expand to a plain return, which a coroutine may not contain.
    if (!reporter) co_return;
    auto m = rx.try_recv();
    EXPECT_TRUE(m);
    if (!m) co_return;
    auto updates = std::move(std::get<proto::GetNotice>(*m).updates);
    // 37 reports go out and nobody reads: the first 32 fill the stream, and the last 5 are dropped
    // yet still succeed.
    for (std::uint64_t i = 1; i <= update_capacity + 5; ++i) {
      auto r = co_await reporter->report_progress(1024, i * 1024);
      EXPECT_TRUE(r) << i;
    }
    EXPECT_EQ(updates.len(), update_capacity);
    // The observer gone: the next report fails as internal, code 3.
    { auto gone = std::move(updates); }
    // The stream was left full, so this passes only if the send error says closed rather than
    // full.
    auto after = co_await reporter->report_progress(1024, 1 << 20);
    EXPECT_FALSE(after);
    if (!after) {
      EXPECT_EQ(progress_error_code(after.error()), 3u);
    }
  });
}

TEST(ProviderEvents, ConnectionNoticesAndAClosedChannel) {
  run([]() -> awaitable<void> {
    auto [tx, rx] = new_event_channel(32, EventMask{});
    auto connected = co_await tx.notify_connected(5, std::nullopt);
    EXPECT_TRUE(connected);
    EXPECT_EQ(rx.len(), 0u);  // connected None sends nothing
    // Sent although the mask is all None.
    auto closed = co_await tx.notify_closed(5);
    EXPECT_TRUE(closed);
    auto m = rx.try_recv();
    EXPECT_TRUE(m && std::holds_alternative<proto::ConnectionClosedNotice>(*m));
    { auto gone = std::move(rx); }
    // The same call now fails, because put finds the receiver gone.
    auto failed = co_await tx.notify_closed(5);
    EXPECT_FALSE(failed);
    // No channel at all: nothing to fail.
    EventSender none;
    auto nothing = co_await none.notify_closed(5);
    EXPECT_TRUE(nothing);
  });
}

}  // namespace
}  // namespace quay_blobs::provider::events
