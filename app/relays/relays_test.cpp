/*
 * Checks the relay functions without the page's commands: how a list is cleaned or refused, what a
 * choice becomes for an endpoint and for a fetcher, and whether reading on the pool leaves the
 * store usable. The first two tests need no store; the last uses the app fixture's.
 */
#include "app/relays/relays.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/testing/fakes.hpp"

namespace lumbrel_app::relays {
namespace {

const std::string pinned = "https://relay.example:8443/?pin=" + std::string(64, 'a');

TEST(RelayUrls, KeepsUsableOnesInOrderAndNamesTheFirstBadOne) {
  struct Case {
    std::vector<std::string> given;
    // On success the exact list; on failure just the start of the message, as the reason after it
    // is not pinned.
    std::expected<std::vector<std::string>, std::string> want;
  };
  const std::vector<Case> cases = {
      {{}, std::vector<std::string>{}},
      {{" https://b.example/ ", "", pinned, "https://b.example/"}, std::vector<std::string>{"https://b.example/", pinned}},
      {{"https://ok.example/", "ftp://relay.example/"}, std::unexpected(std::string("not a relay URL: "))},
      {{"https://relay.example/?pin=12"}, std::unexpected(std::string("not a relay URL: "))},
  };
  for (const auto& c : cases) {
    const auto got = checked_relay_urls(c.given);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? "" : got.error());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_TRUE(got.error().starts_with(c.want.error())) << got.error();
    }
  }
}

TEST(RelayChoiceTest, GivesTheEndpointsModeAndTheFetchersSettings) {
  // Three choices: nothing set, two URLs in use, and a URL kept while relays are off.
  const RelayChoice none{}, list{{"https://a.example/", pinned}, false}, off{{"https://a.example/"}, true};

  // Nothing set is still the custom kind with an empty list; disabled is kept for the off switch.
  EXPECT_EQ(relay_mode_of(none).kind, platform::net::RelayMode::Kind::custom);
  EXPECT_TRUE(relay_mode_of(none).extra.empty());
  ASSERT_EQ(relay_mode_of(list).extra.size(), 2u);
  // The second URL must keep its port and pin through parsing, and keep its place.
  EXPECT_EQ(relay_mode_of(list).extra[1].text(), pinned);
  EXPECT_EQ(relay_mode_of(off).kind, platform::net::RelayMode::Kind::disabled);

  using lumbrel_core::download::relay_mode_label;
  EXPECT_EQ(relay_mode_label(receiving_settings(none)), "no relay is set");
  EXPECT_EQ(relay_mode_label(receiving_settings(list)), "relays: https://a.example/, " + pinned);
  EXPECT_EQ(relay_mode_label(receiving_settings(off)), "no relay (local only)");
  EXPECT_EQ(receiving_settings(off).relay_mode, lumbrel_core::download::relay_mode_local_only);
  // Each fetcher has an identity of its own.
  const auto first = receiving_settings(list), second = receiving_settings(list);
  EXPECT_FALSE(std::ranges::equal(first.secret_key.bytes(), second.secret_key.bytes()));
}

// Reading the choice on the pool must leave the store as it was: a fault there once released
// the store each time, and every later write failed ("bad parameter or other API misuse").
TEST(RelayChoiceTest, ReadOnThePoolLeavesTheStoreWorking) {
  lumbrel_app::testing::AppFixture f;
  const RelayChoice set{{pinned}, false};
  ASSERT_TRUE(write_relay_choice(*f.state->store, set));
  f.run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 5; ++i) {
      const auto choice = co_await relay_choice(*f.state);
      EXPECT_EQ(choice, set);
    }
  }());
  // The write after the reads is the real check; it also changes both fields, so the read below
  // cannot pass on old values.
  EXPECT_TRUE(write_relay_choice(*f.state->store, RelayChoice{{}, true}));
  EXPECT_EQ(read_relay_choice(*f.state->store).value(), (RelayChoice{{}, true}));
}

}  // namespace
}  // namespace lumbrel_app::relays
