/*
 * Drives the three link commands through the command table against a sharing map that the tests
 * fill by hand. One test goes through the states without a link and the malformed ids, the other
 * follows a running link into the view and onto the fake clipboard, then makes that clipboard
 * fail.
 */
#include "app/share/share.hpp"

#include <gtest/gtest.h>

#include "app/qr/qr.hpp"
#include "app/testing/call_command.hpp"
#include "app/testing/fakes.hpp"

namespace lumbrel_app::share {
namespace {

using platform::shell::Json;
using testing::AppFixture;
using testing::FakeRunning;
using state::CofferId;

const std::string link_text = "lumbrel://example-link-text";

// The coffer id is fresh and has no sharing entry until a test sets one.
struct ShareTest : ::testing::Test, AppFixture {
  commands::CommandTable table;
  CofferId id = testing::fresh_coffer_id();

  ShareTest() { add_share_commands(table); }
  std::pair<bool, Json> call(const std::string& name, std::string coffer) {
    return testing::call_command(table, *app, name, {{"cofferId", coffer}});
  }
};

TEST_F(ShareTest, NoLinkUnlessRunningWithOne) {
  // The empty first item stands for no entry at all, and the last is a running sharing that has no
  // link.
  const std::vector<std::optional<state::SharingEntry>> entries = {
      std::nullopt, state::Starting{}, state::Busy{"Removing\u2026"}, state::FailedToStart{"no"},
      state::Running{std::make_shared<FakeRunning>()}};
  for (const auto& entry : entries) {
    // Entries are set but not removed between rounds, so the case without an entry has to come
    // first.
    if (entry) set_sharing(id, *entry);
    EXPECT_EQ(call("share_view", id.to_hex()), (std::pair<bool, Json>{true, nullptr}));
    for (const char* copy : {"copy_link", "copy_qr_image"}) {
      EXPECT_EQ(call(copy, id.to_hex()), (std::pair<bool, Json>{false, "the link is not ready yet"}));
    }
  }
  // Texts of 63 and 65 characters, and one of the right 64 with a letter outside hex.
  for (const std::string& bad : {id.to_hex().substr(1), id.to_hex() + "0", std::string(64, 'g')}) {
    for (const char* name : {"share_view", "copy_link", "copy_qr_image"}) {
      EXPECT_EQ(call(name, bad), (std::pair<bool, Json>{false, "not a coffer id"}));
    }
  }
  // A missing id fails while the arguments are decoded, with a different message from a malformed
  // one.
  auto [ok, err] = testing::call_command(table, *app, "share_view", Json::object());
  EXPECT_FALSE(ok);
  EXPECT_EQ(err, "invalid args `cofferId` for command `share_view`: command share_view missing required key cofferId");
}

TEST_F(ShareTest, ViewAndCopiesOfARunningLink) {
  // The fake's arguments are whether it ignores a stop, its number of readers and its link.
  set_sharing(id, state::Running{std::make_shared<FakeRunning>(false, 0, link_text)});
  auto [ok, view] = call("share_view", id.to_hex());
  ASSERT_TRUE(ok) << view.dump();
  std::vector<std::string> keys;
  for (const auto& [k, v] : view.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"link", "qr_svg"}));
  EXPECT_EQ(view["link"], link_text);
  // The expected drawing comes from the same QR functions, so this checks that the right link was
  // drawn, not that the code can be scanned.
  EXPECT_EQ(view["qr_svg"], qr::qr_svg(qr::make_qr_code(link_text).value()));

  EXPECT_EQ(call("copy_link", id.to_hex()), (std::pair<bool, Json>{true, nullptr}));
  EXPECT_EQ(shell->read_text().value(), link_text);
  EXPECT_EQ(call("copy_qr_image", id.to_hex()), (std::pair<bool, Json>{true, nullptr}));
  auto image = shell->clipboard_image();
  ASSERT_TRUE(image);
  EXPECT_EQ(image->pixels, qr::qr_picture(qr::make_qr_code(link_text).value()).pixels);

  const std::string held = "The native clipboard is not accessible due to being held by another party.";
  // From here on clipboard writes fail with this text, which must reach the caller unchanged.
  shell->set_clipboard_failure(held);
  for (const char* copy : {"copy_link", "copy_qr_image"}) {
    EXPECT_EQ(call(copy, id.to_hex()), (std::pair<bool, Json>{false, held}));
  }
}

}  // namespace
}  // namespace lumbrel_app::share
