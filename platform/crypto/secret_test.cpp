/*
 * Checks the wiping types through their public operations: length checks on construction, what a
 * move leaves behind, and comparison over the full length, plus one check of the random source.
 */
#include "platform/crypto/secret.hpp"

#include <gtest/gtest.h>

#include "platform/crypto/random.hpp"

namespace platform::crypto {
namespace {

TEST(SecretArray, TakesExactlyItsLength) {
  const std::vector<std::uint8_t> bytes(32, 7);
  EXPECT_TRUE(SecretKey32::from_slice(bytes).has_value());
  EXPECT_FALSE(SecretKey32::from_slice(std::span(bytes).first(31)).has_value());
  const std::vector<std::uint8_t> longer(33, 7);
  EXPECT_FALSE(SecretKey32::from_slice(longer).has_value());
}

TEST(SecretArray, MovingWipesTheSource) {
  SecretKey32 a = random_secret<32>();
  const SecretKey32 copy = a;
  SecretKey32 b = std::move(a);
  EXPECT_EQ(b, copy);
  // A moved-from array keeps its size, so the wipe shows as equality with a default key, which is
  // all zeros.
  EXPECT_EQ(a, SecretKey32());  // NOLINT(bugprone-use-after-move): the point of the test
}

TEST(SecretArray, EqualityComparesEveryByte) {
  SecretKey32 a = random_secret<32>();
  SecretKey32 b = a;
  // A comparison that stopped before index 31 would miss this single flipped bit; flipping it
  // again restores the byte.
  b.mutable_bytes()[31] ^= 1;
  EXPECT_FALSE(a == b);
  b.mutable_bytes()[31] ^= 1;
  EXPECT_TRUE(a == b);
}

TEST(SecretBuffer, MovingEmptiesTheSourceAndEqualityNeedsTheSameLength) {
  const std::vector<std::uint8_t> text{'a', 'b', 'c'};
  SecretBuffer a(text);
  SecretBuffer b = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(b.size(), 3u);
  EXPECT_FALSE(b == SecretBuffer(std::span(text).first(2)));
  EXPECT_TRUE(b == SecretBuffer(text));
}

TEST(RandomBytes, FillsDifferentBytesEachTime) {
  EXPECT_NE(random_array<32>(), random_array<32>());
}

}  // namespace
}  // namespace platform::crypto
