/*
 * Runs the task on a loopback connection, direct or relayed, and returns the two marks it left.
 * The body acts on the reader's end while the task watches the owner's end. Both tests use a 30
 * second relay limit, so they end early through a path or a close.
 */
#include "lumbrel-core/transport/quay/reader_paths/reader_paths.hpp"

#include <gtest/gtest.h>

#include "platform/net/loopback.hpp"
#include "platform/runtime/runtime.hpp"
#include "quay-blobs/get/testing/link.hpp"

namespace lumbrel_core::transport::quay::reader_paths {
namespace {

using namespace std::chrono_literals;

// The flags a reader's connection leaves after `body` ran beside its task.
std::pair<bool, bool> flags_after(bool relayed, std::chrono::nanoseconds relay_only_after,
                                  const std::function<void(platform::net::Connection&)>& body) {
  platform::runtime::RuntimeOptions o;
  o.worker_threads = 2;
  platform::runtime::Runtime rt(o);
  platform::net::LoopbackNetwork net(rt.executor());
  auto activity = activity::new_serving_state();
  rt.block_on([&]() -> asio::awaitable<void> {
    auto owner = *net.bind(platform::net::SecretKey::generate(), platform::net::LoopbackOptions::accepting({"x"}));
    auto reader = *net.bind(platform::net::SecretKey::generate());
    if (relayed) net.set_relay_path(owner.node_id(), *platform::net::RelayUrl::parse("https://relay.example.test/"));
    auto out = co_await reader.connect(owner.node_addr(), "x");
    auto in = co_await owner.accept();
    CO_ASSERT(out && in);
    auto task = platform::runtime::spawn(reader_paths_task(*in, relay_only_after, activity.counters, activity.sender));
    body(*out);
    // The task ends by itself, on a direct path or on the close made by `body`; a body that leaves
    // a relayed connection open would wait here.
    co_await task.join();
    owner.close();
    reader.close();
  }());
  // Read without the lock, since the task that writes them has been joined.
  return {activity.counters->counters.direct, activity.counters->counters.relay_only};
}

// The first look already finds a path that is not a relay, so the empty body suffices.
TEST(ReaderPaths, DirectAtOnce) {
  EXPECT_EQ(flags_after(false, 30s, [](platform::net::Connection&) {}), std::make_pair(true, false));
}

// The close ends the path events before the deadline, so neither mark is set.
TEST(ReaderPaths, ClosedBeforeTheRelayMarkChangesNothing) {
  EXPECT_EQ(flags_after(true, 30s, [](platform::net::Connection& c) { c.close(0, "done"); }),
            std::make_pair(false, false));
}

}  // namespace
}  // namespace lumbrel_core::transport::quay::reader_paths
