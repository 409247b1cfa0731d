// A reader fetches a folder over real QUIC on 127.0.0.1 from the made store,
// installed behind the real publisher and blob handler; a file then changed
// in place gives the reader no byte of its new content, is withdrawn, and
// the next request is refused as not ready.
#include <gtest/gtest.h>

#include <fstream>

#include "lumbrel-core/blob/whole.hpp"
#include "lumbrel-core/testing/owner/owner.hpp"
#include "lumbrel-core/transport/quay/handler/serving_fixture.hpp"
#include "lumbrel-core/transport/quay/made_store/install.hpp"
#include "platform/bao/encoder.hpp"
#include "platform/bao/outboard.hpp"
#include "platform/fs/testing/temp_dir.hpp"
#include "platform/net/endpoint.hpp"

namespace lumbrel_core::transport::quay::made_store {
namespace {

namespace owner_fx = lumbrel_core::testing::owner;
namespace fx = handler::testing;
namespace notice = share::files_keeper::keeper_notice;
using Bytes = std::vector<std::uint8_t>;

// What the owner sends for a whole blob: the size, then the verified items.
Bytes wire_of(const owner_fx::OwnerFile& f) {
  Bytes out(8);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(f.blob.size() >> (8 * i));
  platform::bao::MemReader data(f.blob);
  const Bytes outboard = platform::bao::compute_outboard(f.blob).data;
  platform::bao::MemReader ob(outboard);
  EXPECT_TRUE(platform::bao::encode_ranges(f.hash.as_bytes(), f.blob.size(), platform::bao::ChunkRanges::all(), data, ob,
                                           out));
  return out;
}

TEST(MadeStoreEndToEnd, ServesAFolderAndWithdrawsAFileChangedInPlace) {
  platform::fs::testing::TempDir dir;
  fx::write_file(dir / "share" / "a.txt", 13);
  fx::write_file(dir / "share" / "docs" / "b.bin", 300'000);
  fx::write_file(dir / "share" / "empty", 0);
  const auto coffer = owner_fx::new_owner_coffer(dir / "share", dir / "cache");
  const auto version = owner_fx::make_owner_version(coffer, "Holiday", 1);
  ASSERT_EQ(version.files.size(), 3u);

  platform::runtime::RuntimeOptions o;
  o.worker_threads = 2;
  platform::runtime::Runtime rt(o);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto owner = owner_fx::start_owner(coffer, fx::quic_endpoint(rt, {std::string(handler::blobs_alpn)}));
    auto published = co_await publisher::publisher_serve_version(owner.publisher, version.manifest_blob,
                                                                 version.manifest, version.record);
    CO_ASSERT(published);
    ServedVersion files;
    files.layout.root.path = coffer.folder;
    files.manifest = version.manifest;
    for (std::uint32_t i = 0; i < version.files.size(); ++i) {
      files.blobs.emplace(version.files[i].hash, ServedBlob{version.files[i].plaintext_hash, i});
    }
    {
      // The owner fixture stands in its own store for the made one; this
      // test installs the real made store in its place.
      std::lock_guard lock(owner.publisher.made_store->mutex);
      owner.publisher.made_store->value.reset();
    }
    install_served_version(owner.publisher, owner.handler->parts().demand.downgrade(), coffer.cipher, std::move(files));

    auto reader = fx::quic_endpoint(rt, {});
    auto connected = co_await reader.connect(owner.endpoint.node_addr(), handler::blobs_alpn);
    CO_ASSERT(connected);
    auto conn = *connected;
    for (const auto& f : version.files) {
      auto got = co_await fx::fetch(conn, f.hash);
      CO_ASSERT(got);
      auto plain = blob::decrypt_blob(*coffer.cipher, *got);
      CO_ASSERT(plain);
      EXPECT_EQ(*plain, f.plaintext) << f.path;
    }

    // One byte of b.bin changes in place (chunk 1 of its plaintext).
    const auto& b = version.files[1];
    CO_ASSERT(b.path == "docs/b.bin");
    {
      std::fstream file(coffer.folder / b.path, std::ios::binary | std::ios::in | std::ios::out);
      file.seekp(70'000);
      file.put(static_cast<char>(b.plaintext[70'000] ^ 1));
    }
    while (owner.notices.try_recv()) {
    }
    const fx::Reply changed = co_await fx::exchange(conn, fx::get_bytes(b.hash));
    const Bytes wire = wire_of(b);
    // What came is a beginning of what the recorded blob would send: no byte
    // of the new content, and it stops before the changed group.
    EXPECT_LT(changed.bytes.size(), wire.size());
    EXPECT_TRUE(std::equal(changed.bytes.begin(), changed.bytes.end(), wire.begin()));
    EXPECT_TRUE(changed.reset.has_value());

    const bool withdrawn = co_await fx::eventually([&] {
      while (auto n = owner.notices.try_recv()) {
        if (const auto* f = std::get_if<notice::BlobForgotten>(&*n)) return f->hash == b.hash && f->changed;
      }
      return false;
    });
    EXPECT_TRUE(withdrawn);
    const fx::Reply next = co_await fx::exchange(conn, fx::get_bytes(b.hash));
    EXPECT_EQ(next.reset, std::optional<std::uint64_t>(2));
    EXPECT_TRUE(next.bytes.empty());

    conn.close(0, "done");
    co_await publisher::publisher_stop(owner.publisher);
    reader.close();
  }());
}

}  // namespace
}  // namespace lumbrel_core::transport::quay::made_store
