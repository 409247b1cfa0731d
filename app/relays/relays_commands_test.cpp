/*
 * Calls the relay commands as the page would, against the fixture's store, and compares both the
 * replies and the stored row. One test follows good lists through the check, the store and many
 * later writes; the other sends bad arguments after a good write and expects that write to remain.
 */
#include "app/relays/relays_commands.hpp"

#include <gtest/gtest.h>

#include "app/relays/relays.hpp"
#include "app/testing/call_command.hpp"

namespace lumbrel_app::relays::relays_commands_test {
namespace {

using platform::shell::Json;

const std::string pinned = "https://relay.example:8443/?pin=" + std::string(64, 'a');

struct RelayCommands : ::testing::Test, lumbrel_app::testing::CommandFixture {
  // The fixture's table gets the relay commands before each test body runs.
  RelayCommands() { add_relay_commands(table); }
};

// The relay settings are read and written through the same connection as everything else:
// each later write still works.
TEST_F(RelayCommands, TheListIsStoredAsCheckedAndEveryLaterWriteStillWorks) {
  EXPECT_EQ(call("relays"), (std::pair{true, Json::parse(R"({"urls":[],"off":false,"label":"no relay is set"})")}));

  // Four entries become two: the first is trimmed, the empty one dropped, and the last repeats the
  // first once that is trimmed.
  const auto set = call("set_relays", {{"urls", {" https://a.example/ ", "", pinned, "https://a.example/"}},
                                       {"off", false}});
  ASSERT_TRUE(set.first) << set.second;
  const Json listed = {{"urls", {"https://a.example/", pinned}},
                       {"off", false},
                       {"label", "relays: https://a.example/, " + pinned}};
  EXPECT_EQ(set.second, listed);
  EXPECT_EQ(call("relays"), (std::pair{true, listed}));

  // Many reads and writes in turn, and writes of other settings between them.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(call("relays").first);
    ASSERT_TRUE(call("set_relays", {{"urls", {pinned}}, {"off", i % 2 == 1}}).first) << i;
    // Changes another setting through the same update function, which must leave the relay fields
    // alone.
    ASSERT_TRUE(state::change_settings(*state->store, [](auto& s) { s.still_open_told = !s.still_open_told; })) << i;
  }
  // The last round has i = 19, and 19 % 2 == 1, so relays end off; the URL stays stored all the
  // same.
  EXPECT_EQ(call("relays").second, (Json{{"urls", {pinned}}, {"off", true}, {"label", "no relay (local only)"}}));
  EXPECT_EQ(read_relay_choice(*state->store).value(), (RelayChoice{{pinned}, true}));
}

TEST_F(RelayCommands, WhatIsNotARelayURLOrNotTheArgumentsIsRefusedAndNothingStored) {
  ASSERT_TRUE(call("set_relays", {{"urls", {pinned}}, {"off", false}}).first);
  struct Case {
    Json args;
    std::string starts;
  };
  // The first row puts a good URL before the bad one, so a partial store would show in the last
  // check.
  const std::vector<Case> cases = {
      {{{"urls", {"https://ok.example/", "ftp://relay.example/"}}, {"off", false}}, "not a relay URL: "},
      {{{"urls", {"https://relay.example/?pin=12"}}, {"off", false}}, "not a relay URL: "},
      {{{"urls", "https://ok.example/"}, {"off", false}}, "invalid args `urls` for command `set_relays`"},
      {{{"urls", {pinned}}}, "invalid args `off` for command `set_relays`"},
  };
  for (const auto& c : cases) {
    const auto got = call("set_relays", c.args);
    EXPECT_FALSE(got.first) << c.args;
    EXPECT_TRUE(got.second.get<std::string>().starts_with(c.starts)) << got.second;
  }
  EXPECT_EQ(read_relay_choice(*state->store).value(), (RelayChoice{{pinned}, false}));
}

}  // namespace
}  // namespace lumbrel_app::relays::relays_commands_test
