#include <gtest/gtest.h>

#include <future>

#include "app/main/program.hpp"
#include "app/sharing/sharing.hpp"
#include "app/testing/fakes.hpp"

namespace lumbrel_app::program {
namespace {

TEST(ExitPath, EndsWithinItsLimitsWhenStopsAreIgnored) {
  testing::AppFixture f;
  f.serving->script({testing::FakeServing::Outcome::succeed_ignoring_stop});
  f.run(sharing::start_sharing_coffer(*f.app, testing::fresh_coffer_id()));
  f.receivers->ignore_stops();
  f.receivers->register_running(testing::fresh_coffer_id());
  auto done = std::async(std::launch::async, [&] { stop_everything(*f.app, std::chrono::milliseconds(300)); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_EQ(f.serving->started().size(), 1u);
  EXPECT_EQ(f.serving->started()[0]->stops(), 1);
  EXPECT_TRUE(f.receivers->entries().empty());
}

}  // namespace
}  // namespace lumbrel_app::program
