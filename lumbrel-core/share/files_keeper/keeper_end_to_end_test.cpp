// The three parts together over real QUIC on 127.0.0.1: a publishing pass
// serves a version through the real publisher, the keeper follows it with
// the real made store, and a reader fetches every file.
#include <gtest/gtest.h>

#include <fstream>

#include "lumbrel-core/blob/whole.hpp"
#include "lumbrel-core/manifest/hashing/hashing.hpp"
#include "lumbrel-core/share/files_keeper/keeper.hpp"
#include "lumbrel-core/share/pass/pass.hpp"
#include "lumbrel-core/share/testing/share_fixture.hpp"
#include "lumbrel-core/share/version/publisher_server.hpp"
#include "lumbrel-core/testing/owner/owner.hpp"
#include "lumbrel-core/transport/quay/handler/serving_fixture.hpp"
#include "platform/log/testing/capture.hpp"

namespace lumbrel_core::share::files_keeper {
namespace {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
namespace owner_fx = lumbrel_core::testing::owner;
namespace fx = transport::quay::handler::testing;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// A file that cannot be opened gives an empty vector, so a missing file shows up as a failed
// comparison, not as an exception.
Bytes read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Runs the pass, deletes what it made for the large files, then starts the keeper and fetches
// everything. The deletion has to come before the keeper starts, since the keeper decides what to
// make when it reads the version.
TEST(FilesKeeperEndToEnd, AfterAPassOnlyOutboardsDeletedByHandAreMadeAndAReaderGetsEveryFile) {
  testing::CofferDb f;
  const fs::path root = f.coffer.root_path;
  fs::create_directories(root);
  // The sizes are chosen around the outboards: the 13-byte file gets none, the two large ones get
  // one each, as the count of 2 below confirms.
  fx::write_file(root / "a.txt", 13);
  fx::write_file(root / "big1", 300'000);
  fx::write_file(root / "big2", 400'000);
  // Capturing starts before the pass, so the counts at the end cover the whole test.
  platform::log::testing::CaptureLog log("lumbrel_core=debug");
  rt::RuntimeOptions o;
  o.worker_threads = 2;
  rt::Runtime runtime(o);
  runtime.block_on([&]() -> asio::awaitable<void> {
    owner_fx::OwnerCoffer coffer{root, f.cache, f.cipher, f.secret, f.key};
    owner_fx::OwnerOptions options;
    options.made_store = true;
    auto owner = owner_fx::start_owner(coffer, fx::quic_endpoint(runtime, {std::string(transport::quay::handler::blobs_alpn)}),
                                       options);
    pass::SharingContext context = f.sharing();
    context.publisher = std::make_shared<version::PublisherServer>(owner.publisher);
    auto first = co_await pass::start_pass(std::nullopt, false, context, [](const pass::PassEvent&) {});
    CO_ASSERT(first);
    const auto manifest = first->version.manifest;
    CO_ASSERT(manifest->entries.size() == 3u);

    // The outboards of both large files go before the keeper reads the version.
    const fs::path outboards = manifest::outboards_dir(f.cache);
    std::map<std::string, Bytes> made_by_pass;
    for (const auto& e : manifest->entries) {
      const fs::path ob = manifest::outboard_file_path(outboards, e.hash);
      if (!fs::exists(ob)) continue;
      // The bytes are kept before the file is removed, to be compared with what the keeper makes
      // in its place.
      made_by_pass[e.path] = read_all(ob);
      fs::remove(ob);
    }
    CO_ASSERT(made_by_pass.size() == 2u);

    auto slot = std::make_shared<NoticeSlot>();
    // The receiver moves into the slot, from which the keeper takes it when it runs. The sender is
    // handed over downgraded, as a weak one.
    slot->receiver.emplace(std::move(owner.notices));
    KeeperServing serving{owner.publisher, owner.activity.counters, slot, owner.handler->parts().demand.downgrade()};
    auto keeper = rt::Handle::current().spawn(files_keeper_run(serving, f.store, f.coffer.coffer_id, f.secret));

    auto reader = fx::quic_endpoint(runtime, {});
    // The last file first: a reader's refused ask puts it first.
    for (auto e = manifest->entries.rbegin(); e != manifest->entries.rend(); ++e) {
      std::optional<Bytes> got;
      const auto deadline = rt::Clock::now() + 30s;
      // An ask may come before the blob is made and then yields nothing. Each try uses a new
      // connection, 10 ms after the last, and the test gives up on a file after 30 seconds.
      while (!got && rt::Clock::now() < deadline) {
        auto connected = co_await reader.connect(owner.endpoint.node_addr(), transport::quay::handler::blobs_alpn);
        CO_ASSERT(connected);
        got = co_await fx::fetch(*connected, Hash(e->hash));
        if (!got) co_await rt::sleep(10ms);
      }
      CO_ASSERT(got);
      // What travels is the encrypted blob, so it is decrypted before it is compared with the file
      // on disk.
      auto plain = blob::decrypt_blob(*f.cipher, *got);
      CO_ASSERT(plain);
      EXPECT_EQ(*plain, read_all(root / e->path)) << e->path;
    }
    for (const auto& [path, bytes] : made_by_pass) {
      const auto& e = *std::find_if(manifest->entries.begin(), manifest->entries.end(),
                                    [&](const auto& x) { return x.path == path; });
      // The remade outboard must equal the pass's own byte for byte, so it does not matter to a
      // reader which of the two made it.
      EXPECT_EQ(read_all(manifest::outboard_file_path(outboards, e.hash)), bytes) << path;
    }
    // Only the two files without an outboard were made.
    EXPECT_EQ(log.count("files to make ready"), 1u);
    // One line with files=2 shows that the small file was ready from the start and that the
    // version was taken up a single time, although the ticks look at it again and again.
    EXPECT_EQ(log.count("files=2"), 1u);

    // The notice channel and the watch are still open, so the keeper would not end by itself. Its
    // end is awaited before the publisher it uses is stopped.
    keeper.abort();
    (void)co_await keeper.wait();
    co_await transport::quay::publisher::publisher_stop(owner.publisher);
  }());
}

}  // namespace
}  // namespace lumbrel_core::share::files_keeper
