// Keeping the computer awake against a system bus that takes the connection
// and never answers: the request must fail in words, not hold its pool thread
// (and the reader activity that waits on it) for ever.
#include "platform/desktop/keep_awake.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/gio/testing/silent_bus.hpp"

namespace platform::desktop {
namespace {

using namespace std::chrono_literals;

TEST(KeepAwake, ASystemBusThatNeverAnswersGetsTheRequestRefusedInWords) {
  gio::testing::SilentBus bus;
  ASSERT_TRUE(bus.ok());
  // This test's process talks to no other system bus.
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
  auto done = std::make_shared<std::promise<std::optional<std::string>>>();
  auto ended = done->get_future();
  std::thread([done] {
    auto got = inhibit_sleep("Lumbrel", "Sending or receiving files");
    done->set_value(got ? std::nullopt : std::optional(got.error()));
  }).detach();
  // Far past the request's own limit: a call still waiting then waits for ever.
  ASSERT_EQ(ended.wait_for(120s), std::future_status::ready) << "the request still waits for the bus";
  const auto error = ended.get();
  ASSERT_TRUE(error) << "the request succeeded";
  EXPECT_EQ(*error, "the system bus gave no answer within 5 s");
}

}  // namespace
}  // namespace platform::desktop
