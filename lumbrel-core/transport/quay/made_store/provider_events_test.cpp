// The provider events task as the made store's serving sees it: GET notices
// become byte counts, every other event is dropped unanswered.
#include <gtest/gtest.h>

#include "lumbrel-core/transport/quay/activity/activity.hpp"
#include "lumbrel-core/transport/quay/handler/handler.hpp"
#include "lumbrel-core/transport/quay/handler/serving_fixture.hpp"
#include "lumbrel-core/transport/quay/made_store/testing.hpp"
#include "quay-blobs/get/request.hpp"
#include "quay-blobs/get/testing/link.hpp"

namespace lumbrel_core::transport::quay::made_store {
namespace {

namespace events = quay_blobs::provider::events;
namespace proto = events::proto;
namespace tu = events::transfer_update;
namespace mpsc = platform::runtime::mpsc;
namespace oneshot = platform::runtime::oneshot;

std::uint64_t sent(const activity::Activity& a) {
  std::lock_guard lock(a.counters->mutex);
  return a.counters->counters.sent;
}

proto::GetNotice get_notice(events::UpdateReceiver updates) {
  return proto::GetNotice{1, 0, quay_blobs::get::single_blob_request(Hash(), quay_blobs::protocol::ChunkRanges::all()),
                          std::move(updates)};
}

asio::awaitable<void> events_table() {
  const activity::Activity activity = activity::new_serving_state();
  const long alone = activity.sender.use_count();
  auto [events_tx, events_rx] = mpsc::channel<events::ProviderProto>(handler::event_capacity);
  auto task = platform::runtime::spawn(
      handler::watch_provider_events(std::move(events_rx), activity.counters, activity.sender));
  const long holders = activity.sender.use_count();  // with the events task's

  // Kinds that ask for an answer get none: their answer slots close.
  auto [connected_tx, connected_rx] = oneshot::channel<events::EventAnswer>();
  auto [throttle_tx, throttle_rx] = oneshot::channel<events::EventAnswer>();
  (void)co_await events_tx.send(proto::ClientConnectedAsk{1, std::nullopt, std::move(connected_tx)});
  (void)co_await events_tx.send(proto::ThrottleAsk{1, 0, 100, std::move(throttle_tx)});
  EXPECT_FALSE(co_await connected_rx.recv());
  EXPECT_FALSE(co_await throttle_rx.recv());

  // A GET whose updates end at once: its counting task ends at once.
  {
    auto [updates_tx, updates_rx] = mpsc::channel<events::TransferUpdate>(events::update_capacity);
    updates_tx = {};
    (void)co_await events_tx.send(get_notice(std::move(updates_rx)));
    // Events go in order: once this one is dropped, the GET was handled.
    auto [later_tx, later_rx] = oneshot::channel<events::EventAnswer>();
    (void)co_await events_tx.send(proto::ThrottleAsk{1, 1, 100, std::move(later_tx)});
    EXPECT_FALSE(co_await later_rx.recv());
  }
  EXPECT_TRUE(co_await handler::testing::eventually([&] { return activity.sender.use_count() == holders; }));

  // A GET still sending when the event channel closes: the events task ends,
  // its counting task goes on until its updates end.
  auto [updates_tx, updates_rx] = mpsc::channel<events::TransferUpdate>(events::update_capacity);
  (void)co_await events_tx.send(get_notice(std::move(updates_rx)));
  (void)co_await updates_tx.send(tu::Started{Hash(), 0, 1000});
  (void)co_await updates_tx.send(tu::Progress{100});
  events_tx = {};
  co_await task.join();
  (void)co_await updates_tx.send(tu::Progress{300});
  EXPECT_TRUE(co_await handler::testing::eventually([&] { return sent(activity) == 300; }));
  updates_tx = {};
  EXPECT_TRUE(co_await handler::testing::eventually([&] { return activity.sender.use_count() == alone; }));
}

TEST(ProviderEvents, CountsGetsAndDropsEverythingElseUnanswered) {
  platform::runtime::Runtime rt(testing::workers(2));
  rt.block_on(events_table());
}

}  // namespace
}  // namespace lumbrel_core::transport::quay::made_store
