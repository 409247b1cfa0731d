/*
 * Runs the wait and the remembering against a fixture's state, flipping the watch and the seen
 * flag by hand.
 */
#include "app/local_network/local_network.hpp"

#include <gtest/gtest.h>

#include <future>

#include "app/testing/fakes.hpp"

namespace lumbrel_app::local_network {
namespace {

TEST(LocalNetworkStep, TheWaitEndsOnceTheWatchHoldsTrue) {
  testing::AppFixture f;
  f.run(wait_local_network_step(*f.state));  // true from the start
  f.state->local_network.send_replace(false);
  // Runs on its own thread because the wait blocks it until the watch turns true.
  auto waiting = std::async(std::launch::async, [&] { f.run(wait_local_network_step(*f.state)); });
  // A timeout here shows the wait is still pending; the 20 s below is only an upper limit.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  f.state->local_network.send_replace(true);
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

TEST(LocalNetworkStep, RememberedOnlyOnceSeen) {
  testing::AppFixture f;
  lumbrel_core::store::Device device;
  device.created_at_ms = 1;
  ASSERT_TRUE(f.state->store->insert_device(device));
  f.run(remember_local_network_step(*f.state));
  // The flag was still false, so the call returned before writing.
  EXPECT_FALSE(*f.state->store->get_local_network_explained());
  f.state->network_step_seen = true;
  f.run(remember_local_network_step(*f.state));
  EXPECT_TRUE(*f.state->store->get_local_network_explained());
}

}  // namespace
}  // namespace lumbrel_app::local_network
