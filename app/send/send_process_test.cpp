// `send` in the real program over a real keyring, served for real; started
// by platform/secrets/testing/with_keyring.sh.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "app/testing/process_harness.hpp"
#include "lumbrel-core/ticket/ticket.hpp"

namespace lumbrel_app::send {
namespace {

using platform::shell::testing::is_type;
using testing::Json;
using testing::ProgramHome;

TEST(SendProcess, ARealFolderIsMadeServedAndGetsALink) {
  if (std::getenv("LUMBREL_TEST_KEYRING") == nullptr) GTEST_SKIP() << "needs a private keyring";
  ProgramHome home;
  std::filesystem::create_directories(home.home() / "Trip");
  std::ofstream(home.home() / "Trip" / "a.txt") << "hello";
  auto c = home.start();
  ASSERT_TRUE(c->wait_for(is_type("ready"))) << home.stderr_of(1);
  auto sent = c->invoke("send", {{"name", "Trip"}, {"paths", {(home.home() / "Trip").string()}}});
  ASSERT_TRUE(sent && (*sent)["ok"] == true) << (sent ? sent->dump() : "no answer") << home.stderr_of(1);
  const std::string id = (*sent)["value"];
  const auto event = [](const Json& line) { return line.value("type", "") == "event"; };
  // Each event may be the one after which the link is there.
  std::optional<Json> view;
  for (int events = 0; events < 200; ++events) {
    auto answer = c->invoke("share_view", {{"cofferId", id}});
    ASSERT_TRUE(answer && (*answer)["ok"] == true) << home.stderr_of(1);
    if (!(*answer)["value"].is_null()) {
      view = (*answer)["value"];
      break;
    }
    ASSERT_TRUE(c->wait_for(event)) << home.stderr_of(1);
  }
  ASSERT_TRUE(view) << home.stderr_of(1);
  auto ticket = lumbrel_core::ticket::parse_ticket((*view)["link"].get<std::string>());
  ASSERT_TRUE(ticket);
  EXPECT_EQ(ticket->coffer_id.to_hex(), id);
  EXPECT_TRUE((*view)["qr_svg"].get<std::string>().starts_with("<svg "));
  auto list = c->invoke("coffers");
  ASSERT_TRUE(list);
  ASSERT_EQ((*list)["value"].size(), 1u);
  EXPECT_EQ((*list)["value"][0]["sharing"], "on");
  bool starting = false;
  for (const Json& line : c->seen()) {
    if (line.value("type", "") == "event" && line.value("event", "") == "coffers-changed") starting = true;
  }
  EXPECT_TRUE(starting);
}

}  // namespace
}  // namespace lumbrel_app::send
