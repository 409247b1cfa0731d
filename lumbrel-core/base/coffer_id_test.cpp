/*
 * Checks that an id survives the trip through its text form and that wrong lengths or digits are
 * refused.
 */
#include "lumbrel-core/base/coffer_id.hpp"

#include <gtest/gtest.h>

namespace lumbrel_core::base {
namespace {

TEST(CofferId, TextFormIsLowercaseHexAndReadsBack) {
  CofferId::Bytes b{};
  // The bytes run from 0xA0 to 0xBF, so each digit pair holds a letter and uppercase output would
  // show.
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(0xA0 + i);
  const CofferId id(b);
  const std::string hex = id.to_hex();
  EXPECT_EQ(hex.substr(0, 8), "a0a1a2a3");
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(CofferId::from_hex(hex), id);
  EXPECT_EQ(id.debug(), "CofferId(" + hex + ")");
}

TEST(CofferId, RefusesWrongLengthsAndDigits) {
  EXPECT_FALSE(CofferId::from_hex(std::string(63, 'a')));
  EXPECT_FALSE(CofferId::from_hex(std::string(65, 'a')));
  // 64 characters, so only the digit g can cause the refusal.
  EXPECT_FALSE(CofferId::from_hex(std::string(63, 'a') + "g"));
  const std::uint8_t short_bytes[31] = {};
  EXPECT_FALSE(CofferId::from_slice(short_bytes));
}

}  // namespace
}  // namespace lumbrel_core::base
