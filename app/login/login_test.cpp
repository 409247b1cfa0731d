#include "app/login/login.hpp"

#include <gtest/gtest.h>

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
  EXPECT_EQ(find_product_reg_value(out, "REG_SZ"), "\"C:\\p\\lumbrel.exe\" --autostarted");
  EXPECT_EQ(find_product_reg_value(out, "REG_BINARY"), "03");
  EXPECT_EQ(find_product_reg_value("", "REG_SZ"), std::nullopt);
  EXPECT_EQ(find_product_reg_value("    Lumbrel REG_SZ x", "REG_SZ"), std::nullopt);
}

TEST(LoginEntry, DecisionsFollowTheChoiceAndNeverUndoTheUsersSwitch) {
  struct Case {
    bool wanted;
    EntryState state;
    bool off;
    LoginDecision want;
  };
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

}  // namespace
}  // namespace lumbrel_app::login
