/*
 * Checks that coffer id text survives parsing and printing in either case, and that malformed
 * texts are refused with one sentence. A freshly generated signing key supplies the valid id, and
 * a search supplies 32 bytes that are no curve point.
 */
#include "app/receiving/words/coffer_id_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "lumbrel-core/manifest/record/point.hpp"
#include "platform/crypto/ed25519.hpp"

namespace lumbrel_app::receiving {
namespace {

std::string a_key_hex() {
  return lumbrel_core::CofferId(platform::crypto::Ed25519SigningKey::generate().public_key()).to_hex();
}

// 32 bytes that do not decompress to a curve point, found among small y values.
std::string not_a_point_hex() {
  // The encoding is little-endian, so b[0] holds the low byte and the candidates are y = 2 to 255
  // with the sign bit clear.
  std::array<std::uint8_t, 32> b{};
  for (int y = 2; y < 256; ++y) {
    b[0] = static_cast<std::uint8_t>(y);
    if (!lumbrel_core::manifest::is_ed25519_point(b)) return lumbrel_core::CofferId(b).to_hex();
  }
  ADD_FAILURE() << "no small y is off the curve";
  return {};
}

TEST(CofferIdText, EitherCaseGivesTheSameIdAndLowerCaseBack) {
  const std::string lower = a_key_hex();
  std::string upper = lower;
  std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });
  auto a = parse_coffer_id(lower);
  auto b = parse_coffer_id(upper);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(coffer_id_to_hex(*b), lower);
}

TEST(CofferIdText, EveryOtherTextIsNotACofferId) {
  const std::string good = a_key_hex();
  std::string non_ascii = good.substr(0, 62) + "\xc3\xa9";  // 64 bytes, one letter outside ASCII
  // The first two have 63 and 65 digits; the next three keep 64 bytes and spoil a digit, so the
  // length check alone cannot refuse them.
  const std::string cases[] = {
      good.substr(0, 63), good + "0", "g" + good.substr(1), non_ascii, " " + good.substr(1),
      not_a_point_hex(), "",
  };
  for (const auto& text : cases) {
    auto r = parse_coffer_id(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), "not a coffer id") << text;
  }
}

}  // namespace
}  // namespace lumbrel_app::receiving
