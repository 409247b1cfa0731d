#include <gtest/gtest.h>

#include "lumbrel-core/transport/quay/handler/handler.hpp"
#include "platform/runtime/runtime.hpp"
#include "lumbrel-core/transport/quay/handler/serving_fixture.hpp"

namespace lumbrel_core::transport::quay::handler {
namespace {

namespace ev = quay_blobs::provider::events;
namespace tu = ev::transfer_update;

ev::proto::GetNotice get_notice(ev::UpdateReceiver updates) {
  return ev::proto::GetNotice{1, 0, quay_blobs::get::single_blob_request({}, quay_blobs::protocol::ChunkRanges::all()),
                              std::move(updates)};
}

TEST(ProviderEventsTask, CountsGetsAndDropsEverythingElse) {
  platform::runtime::RuntimeOptions o;
  o.worker_threads = 2;
  platform::runtime::Runtime rt(o);
  auto activity = activity::new_serving_state();
  rt.block_on([&]() -> asio::awaitable<void> {
    auto [tx, rx] = platform::runtime::mpsc::channel<ev::ProviderProto>(event_capacity);
    auto task = platform::runtime::spawn(watch_provider_events(std::move(rx), activity.counters, activity.sender));

    // A question gets no answer: its slot closes with the dropped event.
    auto [answer_tx, answer_rx] = platform::runtime::oneshot::channel<ev::EventAnswer>();
    (void)co_await tx.send(ev::proto::ClientConnectedAsk{1, std::nullopt, std::move(answer_tx)});
    auto answer = co_await answer_rx.recv();
    EXPECT_FALSE(answer);

    // A notice whose updates end at once, and one that sends data.
    auto [done_tx, done_rx] = platform::runtime::mpsc::channel<ev::TransferUpdate>(ev::update_capacity);
    done_tx = {};
    (void)co_await tx.send(get_notice(std::move(done_rx)));
    auto [up_tx, up_rx] = platform::runtime::mpsc::channel<ev::TransferUpdate>(ev::update_capacity);
    (void)co_await tx.send(get_notice(std::move(up_rx)));
    (void)co_await up_tx.send(tu::Started{{}, 0, 2'000});
    (void)co_await up_tx.send(tu::Progress{2'000});
    up_tx = {};

    // The channel closing ends the task, counting tasks or not.
    tx = {};
    co_await task.join();
    // The counting task of the second notice ends with its updates.
    const bool ended = co_await testing::eventually([&] { return activity.sender.use_count() == 1; });
    EXPECT_TRUE(ended);
  }());
  std::lock_guard lock(activity.counters->mutex);
  EXPECT_EQ(activity.counters->counters.sent, 2'000u);
}

}  // namespace
}  // namespace lumbrel_core::transport::quay::handler
