#include "platform/unicode/text.hpp"

#include <gtest/gtest.h>

namespace platform::unicode {
namespace {

TEST(Nfc, ComposesCanonicallyButNotCompatibly) {
  EXPECT_EQ(nfc("e\u0301"), "\u00e9");
  EXPECT_EQ(nfc("\u00e9"), "\u00e9");
  EXPECT_EQ(nfc("\u212b"), "\u00c5");  // the angstrom sign is canonically Å
  EXPECT_EQ(nfc("\ufb01"), "\ufb01");  // the fi ligature only decomposes under compatibility
  EXPECT_EQ(nfc(""), "");
}

TEST(CaseMapping, IsFullAndKnowsTheFinalSigma) {
  EXPECT_EQ(to_lower("\u00c9T\u00c9"), "\u00e9t\u00e9");
  EXPECT_EQ(to_lower("\u03a3\u0391\u03a3"), "\u03c3\u03b1\u03c2");  // ΣΑΣ -> σας
  EXPECT_EQ(to_lower("\u03a3"), "\u03c3");                          // a lone sigma is not final
  EXPECT_EQ(to_lower("\u0130"), "i\u0307");                          // İ: full mapping, two scalars
  EXPECT_EQ(to_upper("stra\u00dfe"), "STRASSE");
}

TEST(WhiteSpace, FollowsThePropertyAndTrimsOnlyTheEnds) {
  for (char32_t c : {U'\t', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680', U'\u2000', U'\u200a',
                     U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'}) {
    EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : {U'a', U'\u200b', U'\ufeff', U'\u180e'}) EXPECT_FALSE(is_white_space(c));

  EXPECT_EQ(trim_white_space("  Holiday photos  "), "Holiday photos");
  EXPECT_EQ(trim_white_space("\u3000a b\u00a0"), "a b");
  EXPECT_EQ(trim_white_space(" \t "), "");
  EXPECT_EQ(trim_white_space_end(" a "), " a");
}

}  // namespace
}  // namespace platform::unicode
