// The collector against a real memory store: what a tag, a temporary tag,
// one level of a tagged hash sequence or the protect callback holds stays;
// everything else goes; and a blob the store gains once the mark is done is
// never swept.
#include <gtest/gtest.h>

#include "platform/log/testing/capture.hpp"
#include "platform/runtime/time.hpp"
#include "quay-blobs/api/tags.hpp"
#include "quay-blobs/api/testing/fake_store.hpp"
#include "platform/fs/testing/temp_dir.hpp"
#include "quay-blobs/store/fs/fs.hpp"
#include "quay-blobs/store/gc/gc.hpp"
#include "quay-blobs/store/mem/mem.hpp"
#include "quay-blobs/store/testing/store_testing.hpp"

namespace quay_blobs::store::gc {
namespace {

using platform::log::testing::CaptureLog;
using protocol::BlobFormat;
using protocol::Bytes;
using protocol::HashAndFormat;
using protocol::Tag;
using store::testing::done_hash;
using store::testing::import_bytes;
using store::testing::pattern_bytes;

// Requests are named before they go into a co_await: GCC 12 mishandles
// aggregate temporaries there.

asio::awaitable<bool> present(BlobStoreClient client, Hash hash) {
  protocol::BlobStatusRequest request{hash};
  auto status = co_await client.rpc(std::move(request));
  co_return status && !std::holds_alternative<protocol::blob_status::NotFound>(*status);
}

// Imports `data` and gives its hash; the temporary tag is dropped.
asio::awaitable<Hash> add(BlobStoreClient client, Bytes data) {
  auto items = co_await import_bytes(client, std::move(data));
  EXPECT_TRUE(done_hash(items));
  co_return done_hash(items).value_or(Hash());
}

// Stands between the collector and the store: passes every message on, and
// runs `before_sweep` once, when the first delete arrives (the mark is over
// by then). Records the size of every delete.
struct Relay {
  BlobStoreClient store;
  std::function<asio::awaitable<void>()> before_sweep;
  std::shared_ptr<std::vector<std::size_t>> deletes = std::make_shared<std::vector<std::size_t>>();

};

asio::awaitable<void> relay_run(api::ItemReceiver<api::StoreMessage> rx, Relay relay) {
  bool swept = false;
  while (auto message = co_await rx.recv()) {
    if (auto* del = std::get_if<api::BlobDeleteMsg>(&*message)) {
      relay.deletes->push_back(del->request.hashes.size());
      if (!swept && relay.before_sweep) {
        swept = true;
        co_await relay.before_sweep();
      }
    }
    const bool sent = co_await relay.store.send(std::move(*message));
    if (!sent) break;
  }
}

BlobStoreClient start_relay(Relay relay) {
  auto [client, rx] = api::local_store_channel(32);
  platform::runtime::spawn(relay_run(std::move(rx), std::move(relay))).detach();
  return client;
}

using GcMemStore = store::testing::StoreTest;

TEST_F(GcMemStore, KeepsWhatIsHeldAndSweepsTheRest) {
  CaptureLog log("quay_blobs::store::gc=debug");
  run([&]() -> asio::awaitable<void> {
    mem::MemStore store = mem::mem_store_create();
    const Hash tagged = co_await add(store, pattern_bytes(100, 1));
    protocol::SetTagRequest tag{Tag("keep"), HashAndFormat{tagged, BlobFormat::Raw}};
    (void)co_await store.rpc(std::move(tag));
    // Held by a temporary tag the client keeps.
    const Bytes temp_data = pattern_bytes(200, 2);
    auto temp_items = co_await import_bytes(store, temp_data);
    const Hash temp = *done_hash(temp_items);
    // One level of a tagged sequence: the child stays, the grandchild goes.
    const Hash grandchild = co_await add(store, pattern_bytes(300, 3));
    const std::vector<Hash> child_list{grandchild};
    const Bytes child_data = api::testing::hash_seq_bytes(child_list);
    const Hash child = co_await add(store, child_data);
    const std::vector<Hash> seq_list{child};
    const Bytes seq_data = api::testing::hash_seq_bytes(seq_list);
    const Hash seq = co_await add(store, seq_data);
    protocol::SetTagRequest seq_tag{Tag("seq"), HashAndFormat{seq, BlobFormat::HashSeq}};
    (void)co_await store.rpc(std::move(seq_tag));
    // Named by the protect callback's live set.
    const Hash external = co_await add(store, pattern_bytes(400, 4));
    // Held by nothing: 250 of them, swept in batches of at most 100.
    std::vector<Hash> loose;
    for (int i = 0; i < 250; ++i) {
      const Bytes data = pattern_bytes(64 + static_cast<std::size_t>(i), 10);
      const Hash h = co_await add(store, data);
      loose.push_back(h);
    }

    Relay relay{store, nullptr};
    auto deletes = relay.deletes;
    BlobStoreClient collector = start_relay(std::move(relay));
    LiveSet live{external};
    auto result = co_await gc_run(collector, live);
    EXPECT_TRUE(result);
    const std::vector<Hash> held{tagged, temp, child, seq, external};
    for (const Hash& h : held) {
      const bool kept = co_await present(store, h);
      EXPECT_TRUE(kept) << h.to_hex();
    }
    const bool grandchild_kept = co_await present(store, grandchild);
    EXPECT_FALSE(grandchild_kept);
    std::size_t left = 0;
    for (const Hash& h : loose) {
      const bool kept = co_await present(store, h);
      left += kept ? 1 : 0;
    }
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(*deletes, (std::vector<std::size_t>{100, 100, 51}));
  });
  EXPECT_TRUE(log.contains("deleted 251 blobs"));
  EXPECT_TRUE(log.contains("gc mark done. found 5 live blobs"));
}

TEST_F(GcMemStore, BlobsTheStoreGainsAfterTheMarkAreNeverSwept) {
  run([&]() -> asio::awaitable<void> {
    mem::MemStore store = mem::mem_store_create();
    // Present and held by nothing when the collection lists the store.
    const Bytes again_data = pattern_bytes(5000, 5);
    const Hash again = co_await add(store, again_data);
    const Hash loose = co_await add(store, pattern_bytes(6000, 6));
    // A verified import under way: its entry is listed, partial, untagged.
    const Bytes partial_data = pattern_bytes(40000, 7);
    const Hash partial = Hash::of(partial_data.span());
    auto import = co_await store::testing::start_bao_import(store, partial, 40000);
    co_await store::testing::send_leaf(import, partial_data, 0, 16384);
    // Between the mark and the sweep: the loose-but-listed blob is imported
    // again (its temporary tag comes too late for the mark), and a new one.
    auto held = std::make_shared<std::vector<protocol::ImportProgressItem>>();
    const Bytes fresh_data = pattern_bytes(7000, 8);
    BlobStoreClient target = store;
    Relay relay{store, [target, again_data, fresh_data, held]() -> asio::awaitable<void> {
                  auto a = co_await import_bytes(target, again_data);
                  auto b = co_await import_bytes(target, fresh_data);
                  for (auto& i : a) held->push_back(std::move(i));
                  for (auto& i : b) held->push_back(std::move(i));
                }};
    BlobStoreClient collector = start_relay(std::move(relay));
    LiveSet live;
    auto result = co_await gc_run(collector, live);
    EXPECT_TRUE(result);
    const bool again_kept = co_await present(store, again);
    EXPECT_TRUE(again_kept);
    const bool fresh_kept = co_await present(store, Hash::of(fresh_data.span()));
    EXPECT_TRUE(fresh_kept);
    const bool partial_kept = co_await present(store, partial);
    EXPECT_TRUE(partial_kept);
    const bool loose_kept = co_await present(store, loose);
    EXPECT_FALSE(loose_kept);
    auto reply = co_await store::testing::finish_bao_import(std::move(import));
    EXPECT_TRUE(reply);
  });
}

// Blobs already in the store and held by nothing when the collection lists
// it, then given a tag, an automatic tag or a temporary tag between the mark
// and the sweep, stay; a fourth such blob goes. Both kinds of store.
TEST_F(GcMemStore, TagsSetAfterTheMarkKeepTheirBlobs) {
  platform::fs::testing::TempDir dir;
  for (const bool on_file : {false, true}) {
    SCOPED_TRACE(on_file ? "file store" : "memory store");
    run([&]() -> asio::awaitable<void> {
      std::optional<fs::FsStore> file_store;
      BlobStoreClient store = mem::mem_store_create();
      if (on_file) {
        auto loaded = co_await fs::fs_store_load(dir.path() / "store");
        EXPECT_TRUE(loaded);
        if (!loaded) co_return;
        file_store.emplace(std::move(*loaded));
        store = file_store->client();
      }
      std::vector<Hash> blobs;
      for (std::uint8_t i = 0; i < 4; ++i) blobs.push_back(co_await add(store, pattern_bytes(3000 + i, 20 + i)));
      auto temp_tag = std::make_shared<std::optional<quay_blobs::util::TempTag>>();
      BlobStoreClient target = store;
      Relay relay{store, [target, blobs, temp_tag]() mutable -> asio::awaitable<void> {
                    protocol::SetTagRequest set{Tag("late"), HashAndFormat{blobs[0], BlobFormat::Raw}};
                    auto named = co_await target.rpc(std::move(set));
                    EXPECT_TRUE(named && *named);
                    auto automatic = co_await api::tags_create(target, HashAndFormat{blobs[1], BlobFormat::Raw});
                    EXPECT_TRUE(automatic);
                    protocol::CreateTempTagRequest temp{0, HashAndFormat{blobs[2], BlobFormat::Raw}};
                    auto held = co_await target.rpc(std::move(temp));
                    EXPECT_TRUE(held);
                    if (held) temp_tag->emplace(std::move(*held));
                  }};
      BlobStoreClient collector = start_relay(std::move(relay));
      LiveSet live;
      EXPECT_TRUE(co_await gc_run(collector, live));
      for (std::size_t i = 0; i < blobs.size(); ++i) {
        const bool kept = co_await present(store, blobs[i]);
        EXPECT_EQ(kept, i < 3) << i;
      }
      if (file_store) {
        protocol::ShutdownRequest shutdown;
        (void)co_await store.rpc(std::move(shutdown));
      }
    });
  }
}

TEST_F(GcMemStore, AStoreWithACollectionSettingCollectsByItself) {
  run([&]() -> asio::awaitable<void> {
    mem::MemStoreOptions options;
    GcConfig config;
    config.interval = std::chrono::milliseconds(5);
    options.gc_config = config;
    mem::MemStore store = mem::mem_store_create(options);
    const Hash kept = co_await add(store, pattern_bytes(100, 1));
    protocol::SetTagRequest tag{Tag("keep"), HashAndFormat{kept, BlobFormat::Raw}};
    (void)co_await store.rpc(std::move(tag));
    const Hash loose = co_await add(store, pattern_bytes(100, 2));
    // No deadline to meet: the store is looked at until a cycle has run.
    bool swept = false;
    while (!swept) {
      const bool there = co_await present(store, loose);
      swept = !there;
      if (!swept) co_await platform::runtime::sleep(std::chrono::milliseconds(5));
    }
    const bool tagged_kept = co_await present(store, kept);
    EXPECT_TRUE(tagged_kept);
  });
}

}  // namespace
}  // namespace quay_blobs::store::gc
