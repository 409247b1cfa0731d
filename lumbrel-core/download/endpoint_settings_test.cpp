/*
 * Checks the relay label against a table of modes and relay lists, starting from freshly made
 * settings that must hold no list.
 */
#include "lumbrel-core/download/endpoint_settings.hpp"

#include <gtest/gtest.h>

#include "platform/crypto/random.hpp"

namespace lumbrel_core::download {
namespace {

TEST(RelayModeLabel, LocalOnlyOrTheRelaysGiven) {
  EndpointSettings settings = new_preview_handle(platform::crypto::random_secret<32>(), 0);
  EXPECT_FALSE(settings.relays) << "the transport ships no relay of its own";
  struct Case {
    std::uint8_t mode;
    std::optional<std::vector<std::string>> relays;
    const char* label;
  };
  // Mode 1 wins over a given list, a missing list and an empty one read the same, and mode 7 shows
  // that an unlisted mode is treated like 0.
  const std::vector<Case> cases = {
      {1, std::nullopt, "no relay (local only)"},
      {1, std::vector<std::string>{"https://relay-a:443"}, "no relay (local only)"},
      {0, std::nullopt, "no relay is set"},
      {7, std::vector<std::string>{}, "no relay is set"},
      {0, std::vector<std::string>{"https://relay-a:443"}, "relays: https://relay-a:443"},
      {0, std::vector<std::string>{"https://relay-a:443", "https://relay-b:8443/?pin=ab"},
       "relays: https://relay-a:443, https://relay-b:8443/?pin=ab"},
  };
  for (const auto& c : cases) {
    // One settings object serves all cases, so both fields are set each time.
    settings.relay_mode = c.mode;
    settings.relays = c.relays;
    EXPECT_EQ(relay_mode_label(settings), c.label);
  }
}

}  // namespace
}  // namespace lumbrel_core::download
