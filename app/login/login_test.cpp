/*
 * Checks three pieces of the start-at-login handling: picking the product's value out of registry
 * query text, choosing between write, leave and remove, and reading an entry back from an
 * autostart file. The first two work on plain values handed in by the test. The last one reads
 * real files, so it points XDG_CONFIG_HOME at a temporary folder for the whole process and unsets
 * it at the end.
 */
#include "app/login/login.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/fs/testing/temp_dir.hpp"

namespace lumbrel_app::login {
namespace {

using state::LoginDecision;

TEST(LoginEntry, FindsTheProductsValueWhateverItsLetterCase) {
  const std::string out =
      "\r\nHKEY_CURRENT_USER\\Run\r\n"
      "    Other    REG_SZ    x\r\n"
      "    LUMBREL    REG_SZ    \"C:\\p\\lumbrel.exe\" --autostarted  \r\n"
      "    Lumbrel    REG_BINARY    03\r\n"
      "  Lumbrel    REG_SZ    not four spaces\r\n";
  // The name matches in any letter case, while the quotes inside the value stay and the trailing
  // blanks and carriage return go.
  EXPECT_EQ(find_product_reg_value(out, "REG_SZ"), "\"C:\\p\\lumbrel.exe\" --autostarted");
  EXPECT_EQ(find_product_reg_value(out, "REG_BINARY"), "03");
  EXPECT_EQ(find_product_reg_value("", "REG_SZ"), std::nullopt);
  // Single spaces between the fields do not count as a listing line, so nothing is found.
  EXPECT_EQ(find_product_reg_value("    Lumbrel REG_SZ x", "REG_SZ"), std::nullopt);
}

TEST(LoginEntry, DecisionsFollowTheChoiceAndNeverUndoTheUsersSwitch) {
  struct Case {
    bool wanted;
    EntryState state;
    bool off;
    LoginDecision want;
  };
  // An entry that differs is rewritten only while the user has not switched it off: (wanted,
  // different, off) gives leave. An unwanted entry is removed whether it matches or not.
  const Case cases[] = {
      {true, EntryState::missing, false, LoginDecision::write},
      {true, EntryState::matching, true, LoginDecision::leave},
      {true, EntryState::different, false, LoginDecision::write},
      {true, EntryState::different, true, LoginDecision::leave},
      {false, EntryState::missing, false, LoginDecision::leave},
      {false, EntryState::matching, false, LoginDecision::remove},
      {false, EntryState::different, true, LoginDecision::remove},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_login_entry(c.wanted, LoginEntry{c.state, c.off}), c.want)
        << c.wanted << " " << static_cast<int>(c.state) << " " << c.off;
  }
}

TEST(LoginEntry, ReadsTheEntryThroughTheQuery) {
  platform::fs::testing::TempDir dir;
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  const std::filesystem::path program = "/opt/Lumbrel/lumbrel";
  struct Case {
    std::optional<std::string> file;
    EntryState state;
    bool off;
  };
  const Case cases[] = {
      {std::nullopt, EntryState::missing, false},
      {"Exec=\"/opt/Lumbrel/lumbrel\" --autostarted\n", EntryState::matching, false},
      {"Exec=\"/opt/lumbrel/lumbrel\" --autostarted\n", EntryState::different, false},
      {"Exec=\"/opt/Lumbrel/lumbrel\" --autostarted\nHidden=true\n", EntryState::matching, true},
  };
  for (const auto& c : cases) {
    // Each case starts without the file of the one before; otherwise a missing entry could not be
    // told from a leftover one.
    std::filesystem::remove_all(dir / "autostart");
    if (c.file) {
      std::filesystem::create_directories(dir / "autostart");
      std::ofstream(dir / "autostart" / "lumbrel.desktop") << "[Desktop Entry]\nType=Application\n" << *c.file;
    }
    auto entry = read_start_at_login(program);
    EXPECT_EQ(entry.state, c.state) << c.file.value_or("none");
    EXPECT_EQ(entry.switched_off, c.off) << c.file.value_or("none");
  }
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace lumbrel_app::login
