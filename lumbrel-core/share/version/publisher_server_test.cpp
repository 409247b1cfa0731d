/*
 * Runs two sharing passes over a real folder with a real publisher on a loopback network. It
 * checks that the version the pass reports, the state the publisher holds and the manifest file in
 * the cache folder agree. No file changes between the passes, so the second must reuse the first
 * version.
 */
#include "lumbrel-core/share/version/publisher_server.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "lumbrel-core/share/latest/latest.hpp"
#include "lumbrel-core/share/pass/pass.hpp"
#include "lumbrel-core/share/testing/share_fixture.hpp"
#include "platform/blake3/blake3.hpp"
#include "platform/net/loopback.hpp"
#include "platform/runtime/runtime.hpp"

namespace lumbrel_core::share::version {
namespace {

namespace publisher = transport::quay::publisher;

TEST(PublisherServer, APassOverARealFolderIsServedByThePublisher) {
  testing::CofferDb f;
  std::ofstream(f.coffer.root_path / "a.txt") << "alpha";
  std::ofstream(f.coffer.root_path / "b.txt") << "beta";
  platform::runtime::RuntimeOptions o;
  o.worker_threads = 2;
  platform::runtime::Runtime rt(o);
  platform::net::LoopbackNetwork net(rt.executor());
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ep = *net.bind(platform::net::SecretKey::generate());
    auto router = platform::net::Router::builder(ep).spawn();
    publisher::MadeDisks disks(disk::new_disk_registry(std::make_shared<disk::SystemSteadyClock>()));
    auto p = publisher::new_publisher(f.cache, router, transport::quay::serving::new_serving(), disks, {});
    pass::SharingContext context = f.sharing();
    // The server holds its own copy of `p`. The checks below still see what that copy served,
    // because they read through the `record` and `current_manifest` pointers.
    context.publisher = std::make_shared<PublisherServer>(p);

    auto first = co_await pass::start_pass(std::nullopt, false, context, [](const pass::PassEvent&) {});
    EXPECT_TRUE(first) << first.error().message();
    if (first) {
      {
        // The inner scope releases the lock before the coroutine awaits the second pass, so it is
        // not held across a suspension.
        std::shared_lock lock(p.record->mutex);
        EXPECT_EQ(p.record->record, first->version.record);
      }
      const auto served = p.current_manifest->borrow();
      EXPECT_TRUE(served->has_value());
      if (served->has_value()) {
        EXPECT_EQ((*served)->manifest, first->version.manifest);
        EXPECT_EQ((*served)->hash, first->version.manifest_hash);
      }
      EXPECT_EQ(first->version.manifest->entries.size(), 2u);
      EXPECT_TRUE(latest::read_latest_manifest(f.cache, first->version.manifest_hash).has_value());
    }

    // Unchanged folders: the publisher keeps the manifest it served first.
    auto second = co_await pass::start_pass(std::nullopt, false, context, [](const pass::PassEvent&) {});
    EXPECT_TRUE(second);
    if (first && second) {
      EXPECT_FALSE(second->version.new_version);
      // Shared pointers compare by address: this asks for the very same manifest object, not just
      // equal contents.
      EXPECT_EQ(second->version.manifest, first->version.manifest);
    }
    co_await publisher::publisher_stop(p);
  }());
}

}  // namespace
}  // namespace lumbrel_core::share::version
