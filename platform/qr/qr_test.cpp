/*
 * Checks the encoder through symbol width, a few known modules and its error text, without
 * decoding a symbol.
 */
#include "platform/qr/qr.hpp"

#include <gtest/gtest.h>

namespace platform::qr {
namespace {

TEST(QrSymbol, ShortTextIsVersionOneWithFinderCorners) {
  auto s = encode_level_l("lumbrel");
  ASSERT_TRUE(s) << s.error();
  ASSERT_EQ(s->width, 21u);
  // Finder patterns: a dark 7 × 7 ring in three corners, light just inside.
  for (auto [x, y] : {std::pair{0, 0}, std::pair{20, 0}, std::pair{0, 20}}) EXPECT_TRUE(s->dark(x, y));
  // Along the diagonal of a finder: 0 is the dark ring, 1 the light one, 2 the dark centre.
  EXPECT_FALSE(s->dark(1, 1));
  EXPECT_TRUE(s->dark(2, 2));
  EXPECT_FALSE(s->dark(7, 7));  // the separator
  EXPECT_EQ(encode_level_l("lumbrel")->modules, s->modules);
}

TEST(QrSymbol, GrowsWithTheTextAndRefusesWhatNoVersionHolds) {
  auto mid = encode_level_l(std::string(100, 'a'));
  ASSERT_TRUE(mid);
  EXPECT_GT(mid->width, 21u);
  // The explicit length keeps the NUL, which selects the raw-data branch.
  auto nul = encode_level_l(std::string("a\0b", 3));
  ASSERT_TRUE(nul);
  // Version 40 at level L holds 2953 bytes, so 3000 cannot fit.
  auto too_long = encode_level_l(std::string(3000, '\x7f'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "data too long");
}

}  // namespace
}  // namespace platform::qr
