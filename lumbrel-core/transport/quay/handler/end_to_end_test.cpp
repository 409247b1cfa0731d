// A reader fetches a whole coffer over real QUIC on 127.0.0.1 from an owner
// that serves a version made from a real folder.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <numeric>

#include "lumbrel-core/blob/whole.hpp"
#include "lumbrel-core/manifest/format/format.hpp"
#include "lumbrel-core/testing/owner/owner.hpp"
#include "lumbrel-core/transport/quay/activity/activity.hpp"
#include "lumbrel-core/transport/quay/handler/serving_fixture.hpp"
#include "platform/crypto/random.hpp"
#include "platform/fs/testing/temp_dir.hpp"
#include "platform/net/endpoint.hpp"

namespace lumbrel_core::transport::quay::handler {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace owner_fx = lumbrel_core::testing::owner;
namespace notice = share::files_keeper::keeper_notice;

// Gives an empty vector for a file that cannot be opened as well as for an empty one.
std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Run with the fixture store, then with the made store making the files' blobs.
class ServingEndToEnd : public ::testing::TestWithParam<bool> {};

// Goes the way a reader has to go: the version's record gives the manifest's hash, and the
// decrypted manifest gives the hash and path of each file.
TEST_P(ServingEndToEnd, ReaderFetchesAndDecryptsTheWholeFolderOverQuic) {
  platform::fs::testing::TempDir dir;
  write_file(dir / "share" / "a.txt", 13);
  write_file(dir / "share" / "empty", 0);
  write_file(dir / "share" / "docs" / "b.bin", 100'000);
  write_file(dir / "share" / "docs" / "deep" / "c.bin", 300'000);
  const auto coffer = owner_fx::new_owner_coffer(dir / "share", dir / "cache");
  const auto version = owner_fx::make_owner_version(coffer, "Holiday", 1);
  // The empty file counts too, as it has an entry and a blob like the others.
  ASSERT_EQ(version.files.size(), 4u);

  platform::runtime::RuntimeOptions o;
  o.worker_threads = 2;
  platform::runtime::Runtime rt(o);
  rt.block_on([&]() -> asio::awaitable<void> {
    owner_fx::OwnerOptions options;
    options.made_store = GetParam();
    auto owner = owner_fx::start_owner(coffer, quic_endpoint(rt, {std::string(blobs_alpn)}), options);
    co_await owner_fx::serve_owner_version(owner, coffer, version);
    activity::ActivityTicker ticker(owner.activity.counters, owner.activity.sender, [] { return false; });
    const auto t0 = activity::Clock::now();
    // The first tick sets the starting point, so the rate seen after the fetches covers the bytes
    // sent since then.
    ticker.tick(t0);

    auto reader = quic_endpoint(rt, {});
    auto other = co_await reader.connect(owner.endpoint.node_addr(), "lumbrel/other/1");
    EXPECT_FALSE(other);  // another protocol fails the handshake
    auto connected = co_await reader.connect(owner.endpoint.node_addr(), blobs_alpn);
    CO_ASSERT(connected);
    auto conn = *connected;

    auto manifest_blob = co_await fetch(conn, Hash(version.record.record.manifest_hash));
    CO_ASSERT(manifest_blob && *manifest_blob == version.manifest_blob);
    auto plain = blob::decrypt_blob(*coffer.cipher, *manifest_blob);
    CO_ASSERT(plain);
    auto manifest = manifest::decode_manifest(*plain);
    CO_ASSERT(manifest && *manifest == *version.manifest);

    // Adds up the blobs as served, encrypted and with the manifest included, because the owner's
    // counter must match this sum exactly.
    std::uint64_t payload = manifest_blob->size();
    for (const auto& entry : manifest->entries) {
      auto got = co_await fetch(conn, Hash(entry.hash));
      CO_ASSERT(got);
      payload += got->size();
      auto bytes = blob::decrypt_blob(*coffer.cipher, *got);
      CO_ASSERT(bytes);
      EXPECT_EQ(*bytes, read_file(coffer.folder / entry.path)) << entry.path;
    }

    // Every request's bytes are counted once they are sent.
    auto& counters = *owner.activity.counters;
    // The reader can have its last bytes before the owner has counted them, so the check is
    // repeated until the sums agree.
    const bool counted = co_await eventually([&] {
      std::lock_guard lock(counters.mutex);
      return counters.counters.sent == payload;
    });
    EXPECT_TRUE(counted) << counters.counters.sent << " of " << payload;

    const auto now = activity::Clock::now();
    const auto seen = ticker.tick(now);
    EXPECT_EQ(seen.readers, 1u);
    EXPECT_GT(seen.bytes_per_second, 0u);
    // The tick also publishes what it returns. This is compared before the next tick, which may
    // publish another value.
    EXPECT_EQ(*owner.activity.sender->borrow(), seen);
    // The time is passed in, so 30 idle seconds are tested without waiting for them. By then the
    // reader no longer counts as active.
    EXPECT_EQ(ticker.tick(now + 30s).readers, 0u);

    // Every ask found its blob ready.
    std::size_t asks = 0;
    std::optional<std::uint64_t> key;
    // Empties the queue without waiting. Any notice other than an ask fails the test.
    while (auto n = owner.notices.try_recv()) {
      const auto* asked = std::get_if<notice::Asked>(&*n);
      CO_ASSERT(asked);
      EXPECT_TRUE(asked->served);
      // The first ask sets the connection id that the others must share. The failed handshake
      // above must leave no ask behind.
      if (!key) key = asked->connection;
      EXPECT_EQ(asked->connection, *key);  // one reader connection
      ++asks;
    }
    // One ask for each file and one for the manifest, so 5 with the four files here.
    EXPECT_EQ(asks, manifest->entries.size() + 1);

    conn.close(0, "done");
    co_await publisher::publisher_stop(owner.publisher);
    reader.close();
  }());
}

// The names replace the plain indexes in the test names. GoogleTest needs them to be unique and
// without spaces or dashes.
INSTANTIATE_TEST_SUITE_P(Stores, ServingEndToEnd, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "MadeStore" : "FixtureStore";
                         });

}  // namespace
}  // namespace lumbrel_core::transport::quay::handler
