/*
 * Pins the digit order and case of encoding, and which texts decoding accepts.
 */
#include "platform/encoding/hex.hpp"

#include <gtest/gtest.h>

namespace platform::encoding {
namespace {

TEST(Hex, EncodesLowercaseHighHalfFirst) {
  const std::vector<std::uint8_t> bytes{0x00, 0x12, 0xAB, 0xFF};
  EXPECT_EQ(hex_encode(bytes), "0012abff");
  EXPECT_EQ(hex_encode({}), "");
}

TEST(Hex, DecodesEitherCaseAndRefusesBadText) {
  EXPECT_EQ(hex_decode("0012AbfF"), (std::vector<std::uint8_t>{0x00, 0x12, 0xAB, 0xFF}));
  EXPECT_EQ(hex_decode(""), std::vector<std::uint8_t>{});
  // Odd length is refused before a digit is read; "zz" passes that check and fails at the digit
  // lookup.
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
}

}  // namespace
}  // namespace platform::encoding
