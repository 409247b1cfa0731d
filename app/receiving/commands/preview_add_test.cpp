#include "app/receiving/commands/preview_add.hpp"

#include <gtest/gtest.h>

#include "app/receiving/commands/life.hpp"
#include "app/receiving/commands/receiving_commands.hpp"
#include "app/receiving/start.hpp"
#include "app/receiving/testing/sample_ticket.hpp"
#include "app/testing/call_command.hpp"
#include "app/testing/fakes.hpp"

namespace lumbrel_app::receiving::commands {
namespace {

using lumbrel_app::testing::call_command;
using platform::shell::Json;
using Answer = std::pair<bool, Json>;

const std::string not_whole = "This link is not whole. Copy all of it from the message: it is long.";

struct PreviewLink : ::testing::Test {
  PreviewLink() { add_receiving_commands(table); }
  Answer call(Json args) { return call_command(table, *f.app, "preview_link", std::move(args)); }
  std::shared_ptr<AppReceivers> held = std::make_shared<AppReceivers>();
  lumbrel_app::testing::AppFixture f{held};
  lumbrel_app::commands::CommandTable table;
};

TEST_F(PreviewLink, TextThatIsNoLink) {
  auto own = testing::sample_ticket();
  own.coffer_id = lumbrel_app::testing::fresh_coffer_id();
  const auto whole = *lumbrel_core::ticket::encode_ticket(own);
  for (const std::string& text : {std::string(), std::string("hello"), whole.substr(0, whole.size() - 9),
                                  std::string(3'000'000, 'x')}) {
    EXPECT_EQ(call({{"text", text}}), (Answer{false, not_whole})) << text.substr(0, 40);
  }
  EXPECT_FALSE(call({{"text", 5}}).first);
  EXPECT_FALSE(call(Json::object()).first);
  EXPECT_FALSE(call({{"text", whole}, {"parent", 3}}).first);
}

TEST_F(PreviewLink, ARelativeParentIsRefused) {
  const auto text = *lumbrel_core::ticket::encode_ticket(testing::sample_ticket());
  EXPECT_EQ(call({{"text", text}, {"parent", "Downloads"}}), (Answer{false, std::string(not_a_full_path)}));
}

TEST_F(PreviewLink, AnOwnCofferIsKnownWithItsNameWhateverTheParent) {
  auto row = f.add_owned("Holiday");
  auto ticket = testing::sample_ticket();
  ticket.coffer_id = row.coffer_id;
  const auto text = "\n  " + *lumbrel_core::ticket::encode_ticket(ticket) + " \n";
  const Json known = {{"kind", "known"}, {"known", "own"}, {"id", row.coffer_id.to_hex()}, {"name", "Holiday"}};
  EXPECT_EQ(call({{"text", text}}), (Answer{true, known}));
  EXPECT_EQ(call({{"text", text}, {"parent", nullptr}}), (Answer{true, known}));
  EXPECT_EQ(call({{"text", text}, {"parent", f.dir.path().string()}}), (Answer{true, known}));
}

}  // namespace
}  // namespace lumbrel_app::receiving::commands
