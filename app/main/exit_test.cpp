/*
 * Checks the way out of the program against fakes: stopping everything must return although
 * nothing heeds the stop, and an exit request turns into a quit confirmation until the global
 * flags let it pass.
 */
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
  // Runs on a thread of its own so that a hang shows as a timeout: the limit handed over is 300
  // ms, the wait 20 s.
  auto done = std::async(std::launch::async, [&] { stop_everything(*f.app, std::chrono::milliseconds(300)); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_EQ(f.serving->started().size(), 1u);
  EXPECT_EQ(f.serving->started()[0]->stops(), 1);
  EXPECT_TRUE(f.receivers->entries().empty());
}

TEST(ExitPath, AnExitRequestBecomesTheQuitConfirmationUntilTheQuitAllowsIt) {
  testing::AppFixture f;
  auto confirmations = [&] {
    std::size_t n = 0;
    for (const auto& c : f.shell->window_changes()) n += c.find("created index.html#quit") != std::string::npos;
    return n;
  };
  auto request = [&] {
    platform::shell::RunEvent ev{platform::shell::RunEvent::Kind::exit_requested, 0};
    on_run_event(*f.app, ev);
    return ev.prevented;
  };
  EXPECT_TRUE(request());
  // The confirmation opens from a task.
  ASSERT_TRUE(f.shell->wait_for_change("created index.html#quit"));
  EXPECT_EQ(confirmations(), 1u);

  // While a quit is under way a request is refused and opens nothing.
  state::quitting = true;
  EXPECT_TRUE(request());
  state::exit_allowed = true;
  EXPECT_FALSE(request());
  // The flags are global to the process, so they are put back for later tests.
  state::quitting = false;
  state::exit_allowed = false;
  // Lets queued tasks finish first, so a second confirmation still on its way would be counted.
  f.shell->drain();
  EXPECT_EQ(confirmations(), 1u);
}

}  // namespace
}  // namespace lumbrel_app::program
