/*
 * Runs whole switches and stops against a real router on a loopback network. `version_of` builds a
 * matching blob, manifest and signed record, and `with_publisher` supplies a fresh publisher to a
 * coroutine body and stops it afterwards. The tests then look straight into the shared state
 * (record slot, store table, allowed hashes, watch), taking the same locks as the code under test.
 * Work done by spawned tasks is polled for, with a limit of 30 seconds.
 */
#include "lumbrel-core/transport/quay/publisher/publisher.hpp"

#include <gtest/gtest.h>

#include "platform/blake3/blake3.hpp"
#include "platform/fs/testing/temp_dir.hpp"
#include "platform/net/loopback.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "quay-blobs/get/testing/link.hpp"

namespace lumbrel_core::transport::quay::publisher {
namespace {

struct Version {
  std::vector<std::uint8_t> blob;
  std::shared_ptr<const Manifest> manifest;
  SignedManifestRecord record;
};

// The blob is 100 equal bytes and not an encoded manifest. That is enough, because a switch
// compares the blob's hash with the record's and does not parse it. Different `fill` values give
// versions with different hashes.
Version version_of(const platform::crypto::Ed25519SigningKey& key, std::uint64_t seq, std::uint8_t fill) {
  Version v;
  v.blob.assign(100, fill);
  auto m = std::make_shared<Manifest>();
  m->entries.push_back({"a", 1, 0, {fill}});
  v.manifest = m;
  v.record = manifest::sign_manifest_record(key, seq, platform::blake3::hash(v.blob));
  return v;
}

void with_publisher(const std::function<asio::awaitable<void>(Publisher&)>& body) {
  platform::runtime::RuntimeOptions o;
  o.worker_threads = 2;
  platform::runtime::Runtime rt(o);
  platform::net::LoopbackNetwork net(rt.executor());
  platform::fs::testing::TempDir dir;
  // The closure is a temporary that lives until `block_on` returns, so the coroutine may use its
  // captured references throughout.
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ep = *net.bind(platform::net::SecretKey::generate());
    auto router = platform::net::Router::builder(ep).spawn();
    MadeDisks disks(disk::new_disk_registry(std::make_shared<disk::SystemSteadyClock>()));
    auto p = new_publisher(dir.path(), router, serving::new_serving(), disks, {});
    co_await body(p);
    // Runs after the body even if the body stopped the publisher itself. That second pass finds
    // the router shut down and both store slots empty.
    co_await publisher_stop(p);
  }());
}

// Counts stores that are leaving too, since an entry stays in the table until its retire task
// erases it.
std::size_t store_count(const Publisher& p) {
  std::lock_guard lock(p.serving.state->mutex);
  return p.serving.state->state.stores.size();
}

TEST(Publisher, ServesAVersionAndRetiresTheStoreItReplaces) {
  const auto key = platform::crypto::Ed25519SigningKey::generate();
  with_publisher([&](Publisher& p) -> asio::awaitable<void> {
    // Subscribed before the first switch, so that the switch shows up as a change.
    auto rx = p.current_manifest->subscribe();
    const auto v1 = version_of(key, 1, 1);
    auto first = co_await publisher_serve_version(p, v1.blob, v1.manifest, v1.record);
    // Pointer equality: the switch must return the very manifest object it was given, not a copy.
    CO_ASSERT(first && *first == v1.manifest);
    EXPECT_TRUE(rx.has_changed());
    rx.mark_unchanged();
    {
      std::shared_lock lock(p.record->mutex);
      EXPECT_EQ(p.record->record, v1.record);
    }
    {
      std::lock_guard lock(p.serving.state->mutex);
      // One entry in the manifest plus the hash of the manifest blob itself makes 2.
      EXPECT_EQ(p.serving.state->state.allowed.size(), 2u);
    }

    // The same version again: a new store, the first one retired; the
    // manifest published the first time stays and nobody is woken.
    auto again_manifest = std::make_shared<Manifest>(*v1.manifest);
    auto again = co_await publisher_serve_version(p, v1.blob, again_manifest, v1.record);
    CO_ASSERT(again);
    // `again_manifest` has equal content at another address, so this comparison tells the kept
    // object from the new one.
    EXPECT_EQ(*again, v1.manifest);
    EXPECT_FALSE(rx.has_changed());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The replaced store is retired by a spawned task, so the count may still be 2 here. Sleeping
    // gives that task time to run, and the deadline turns a hang into a failed check.
    while (store_count(p) != 1 && std::chrono::steady_clock::now() < deadline) {
      co_await platform::runtime::sleep(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(store_count(p), 1u);
  });
}

TEST(Publisher, RefusesAWrongBlobAndKeepsANewerVersion) {
  const auto key = platform::crypto::Ed25519SigningKey::generate();
  with_publisher([&](Publisher& p) -> asio::awaitable<void> {
    const auto v2 = version_of(key, 2, 2);
    auto v1 = version_of(key, 1, 1);
    // Blob 1 with record 2: the hashes differ, and the refusal comes before a store is made, which
    // the count of 0 confirms.
    auto wrong = co_await publisher_serve_version(p, v1.blob, v1.manifest, v2.record);
    CO_ASSERT(!wrong);
    EXPECT_EQ(wrong.error().message(), "local blob storage failed: the manifest blob is not the record's");
    EXPECT_EQ(store_count(p), 0u);

    // Also shows that the refused attempt did not record sequence number 2 or block the next
    // switch.
    auto served = co_await publisher_serve_version(p, v2.blob, v2.manifest, v2.record);
    CO_ASSERT(served);
    // An older record, come late: the newer version stays served.
    auto late = co_await publisher_serve_version(p, v1.blob, v1.manifest, v1.record);
    CO_ASSERT(late);
    // Number 1 is below the served 2, so the late call succeeds but returns the manifest already
    // published.
    EXPECT_EQ(*late, v2.manifest);
    std::shared_lock lock(p.record->mutex);
    EXPECT_EQ(p.record->record, v2.record);
  });
}

TEST(Publisher, StopWithNoVersionAndTheOldSuitcases) {
  platform::fs::testing::TempDir dir;
  std::filesystem::create_directories(dir / "suitcases" / "inner");
  with_publisher([&](Publisher& p) -> asio::awaitable<void> {
    // Returns at once and deletes in the background, hence the polling below. `dir` is declared
    // outside the body and outlives the runtime.
    remove_old_suitcases(dir / "suitcases");
    remove_old_suitcases(dir / "none");  // missing: nothing to do
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::filesystem::exists(dir / "suitcases") && std::chrono::steady_clock::now() < deadline) {
      co_await platform::runtime::sleep(std::chrono::milliseconds(2));
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "suitcases"));
    co_await publisher_stop(p);
    EXPECT_TRUE(p.router.is_shut_down());
    EXPECT_TRUE(p.made_disks.is_closed());
  });
}

}  // namespace
}  // namespace lumbrel_core::transport::quay::publisher
