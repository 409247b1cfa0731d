#include "lumbrel-core/download/endpoint_settings.hpp"

#include <gtest/gtest.h>

#include "platform/crypto/random.hpp"

namespace lumbrel_core::download {
namespace {

TEST(RelayModeLabel, LocalOnlyOrTheRelaysGiven) {
  EndpointSettings settings = new_preview_handle(platform::crypto::random_secret<32>(), 1);
  EXPECT_FALSE(settings.relays);
  EXPECT_EQ(relay_mode_label(settings), "no relay (local only)");
  settings.relays = std::vector<std::string>{"relay-a:3478"};
  EXPECT_EQ(relay_mode_label(settings), "no relay (local only)");
  settings.relay_mode = 0;
  EXPECT_EQ(relay_mode_label(settings), "no public relays (this build offers none) and relay-a:3478");
  settings.relays->push_back("relay-b:443");
  EXPECT_EQ(relay_mode_label(settings), "no public relays (this build offers none) and relay-a:3478, relay-b:443");
  settings.relays.reset();
  settings.relay_mode = 7;
  EXPECT_EQ(relay_mode_label(settings), "no public relays (this build offers none)");
}

}  // namespace
}  // namespace lumbrel_core::download
