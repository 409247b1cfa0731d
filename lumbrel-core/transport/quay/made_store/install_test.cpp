#include "lumbrel-core/transport/quay/made_store/install.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "lumbrel-core/transport/quay/made_store/testing.hpp"
#include "platform/net/loopback.hpp"

namespace lumbrel_core::transport::quay::made_store {
namespace {

using testing::ServedFolder;
using testing::SharedFile;
namespace api = quay_blobs::api;
namespace protocol = quay_blobs::protocol;
namespace keeper = share::files_keeper;
namespace eb = protocol::export_bao;

asio::awaitable<publisher::Publisher> new_test_publisher(platform::net::LoopbackNetwork& net,
                                                         std::filesystem::path cache) {
  auto endpoint = *net.bind(platform::net::SecretKey::generate());
  auto router = platform::net::Router::builder(endpoint).spawn();
  publisher::MadeDisks disks(disk::new_disk_registry(std::make_shared<disk::SystemSteadyClock>()));
  co_return publisher::new_publisher(std::move(cache), router, serving::new_serving(), disks, {});
}

struct InstallTest : ::testing::Test {
  ServedFolder folder;  // its files and outboards; the made store makes its own slot
  SharedFile a = folder.add("a", 100'000, 1);
  SharedFile b = folder.add("b", 5'000, 2);
  std::pair<keeper::KeeperNoticeSender, keeper::KeeperNoticeReceiver> notices = keeper::keeper_notice_channel();
  platform::runtime::Runtime rt{testing::workers(1)};
  platform::net::LoopbackNetwork net{rt.executor()};
  // The made store finds the outboards below the cache folder.
  publisher::Publisher publisher = rt.block_on(new_test_publisher(net, folder.dir.path()));

  ~InstallTest() override { rt.block_on(publisher::publisher_stop(publisher)); }

  void install(const std::vector<SharedFile>& files) {
    install_served_version(publisher, notices.first.downgrade(), folder.cipher, folder.version(files));
  }
  publisher::MadeStoreRegistration registration() {
    std::lock_guard lock(publisher.made_store->mutex);
    return *publisher.made_store->value;
  }
  ServedVersionSlot& slot() { return *made_store_of(registration()).served; }
  bool ready(const Hash& hash) {
    const std::uint64_t key = registration().key;
    std::lock_guard lock(publisher.serving.state->mutex);
    const auto& stores = publisher.serving.state->state.stores;
    return stores.contains(key) && stores.at(key).ready.contains(hash);
  }
};

// The last item of a whole export through the made store's client.
asio::awaitable<protocol::ExportBaoItem> last_item(api::BlobStoreClient client, Hash hash) {
  auto items = co_await client.server_streaming(protocol::ExportBaoRequest{hash, protocol::ChunkRanges::all()}, 4);
  protocol::ExportBaoItem last(eb::Done{});
  while (auto item = co_await items->recv()) last = std::move(*item);
  co_return last;
}

TEST_F(InstallTest, StartsOneStoreOffAnyRuntimeAndServesOnlyTheInstalledVersion) {
  // Called from a thread that runs no runtime: the loop runs on the made-blobs one.
  install({a, b});
  install({a});
  EXPECT_EQ(publisher.store_keys->load(), 1u);  // one store, one loop
  const publisher::MadeStoreRegistration made = registration();
  EXPECT_TRUE(ready(a.hash));
  EXPECT_FALSE(ready(b.hash));

  EXPECT_TRUE(std::holds_alternative<eb::Done>(rt.block_on(last_item(made.client, a.hash))));
  auto dropped = rt.block_on(last_item(made.client, b.hash));
  ASSERT_TRUE(std::holds_alternative<eb::Error>(dropped));
  EXPECT_EQ(std::get<eb::Error>(dropped).error.message(), "this blob is not in the version served");
}

TEST_F(InstallTest, AWithdrawalTellsTheKeeperAndLeavesTheReadySet) {
  install({a, b});
  std::filesystem::resize_file(folder.path(a), 10);
  EXPECT_FALSE(served_blob_is_ready(*made_store_of(registration()).served, a.hash));
  EXPECT_FALSE(ready(a.hash));
  EXPECT_TRUE(ready(b.hash));
  auto notice = notices.second.try_recv();
  ASSERT_TRUE(notice);
  EXPECT_EQ(*notice, keeper::KeeperNotice(keeper::keeper_notice::BlobForgotten{a.hash, true}));

  // A hash no longer ready: nothing changes there, the keeper is still told.
  slot().on_changed(a.hash, false);
  notice = notices.second.try_recv();
  ASSERT_TRUE(notice);
  EXPECT_EQ(*notice, keeper::KeeperNotice(keeper::keeper_notice::BlobForgotten{a.hash, false}));
  EXPECT_TRUE(ready(b.hash));

  // A keeper that stopped: the hash still leaves the ready set, nothing fails.
  notices.first = keeper::KeeperNoticeSender();
  notices.second = keeper::KeeperNoticeReceiver();
  std::filesystem::remove(folder.path(b));
  EXPECT_FALSE(served_blob_is_ready(*made_store_of(registration()).served, b.hash));
  EXPECT_FALSE(ready(b.hash));
}

// A withdrawal runs under the files lock while the keeper waits for that very
// lock inside an install, with the handler's notices piled up: it completes.
TEST_F(InstallTest, AWithdrawalDuringAnInstallCompletes) {
  install({a, b});
  for (std::uint64_t i = 0; i < 2000; ++i) {
    (void)notices.first.send(keeper::KeeperNotice(keeper::keeper_notice::Asked{false, i, a.hash}));
  }
  ServedVersionSlot& served = slot();
  std::thread installing;
  {
    std::lock_guard files(served.files_mutex);
    installing = std::thread([&] { install({a}); });
    // Until the install holds the made-store slot (and waits for the files).
    while (publisher.made_store->mutex.try_lock()) {
      publisher.made_store->mutex.unlock();
      std::this_thread::yield();
    }
    served.on_changed(b.hash, false);
  }
  installing.join();
  std::size_t forgotten = 0;
  while (auto n = notices.second.try_recv()) forgotten += std::holds_alternative<keeper::keeper_notice::BlobForgotten>(*n);
  EXPECT_EQ(forgotten, 1u);
  EXPECT_FALSE(ready(b.hash));
}

TEST(WasMarkedWithin, ReadsTheLastNotReadyRequest) {
  activity::LockedCounters counters;
  EXPECT_FALSE(was_marked_within(counters, std::chrono::seconds(60)));
  counters.counters.not_ready_at = activity::Clock::now() - std::chrono::seconds(30);
  EXPECT_TRUE(was_marked_within(counters, std::chrono::seconds(60)));
  counters.counters.not_ready_at = activity::Clock::now() - std::chrono::seconds(61);
  EXPECT_FALSE(was_marked_within(counters, std::chrono::seconds(60)));
  counters.counters.not_ready_at = activity::Clock::now() + std::chrono::seconds(5);  // ahead: no time has passed
  EXPECT_TRUE(was_marked_within(counters, std::chrono::seconds(60)));
}

}  // namespace
}  // namespace lumbrel_core::transport::quay::made_store
