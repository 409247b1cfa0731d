/*
 * Checks key derivation, hex parsing and the refusal of bad node ids. Fixed seeds pin exact
 * output, a random key exercises the text round trip, and malformed inputs are chosen so that each
 * stops at a particular check.
 */
#include "platform/net/key.hpp"

#include <gtest/gtest.h>

#include <array>

namespace platform::net {
namespace {

std::array<std::uint8_t, 32> bytes_of(std::string_view hex) {
  std::array<std::uint8_t, 32> out{};
  // Pair i starts at digit 2 * i, so i = 1 reads digits 2 and 3; the input must have 64 digits.
  for (std::size_t i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return out;
}

TEST(KeyTest, SeedGivesTheKnownPublicKey) {
  // The first Ed25519 test vector of RFC 8032.
  const auto seed = bytes_of("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const SecretKey key = SecretKey::from_seed(seed);
  EXPECT_EQ(key.public_key().to_hex(), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(key.public_key().short_hex(), "d75a980182");
}

TEST(KeyTest, DebugFormNeverShowsTheSecret) {
  const auto seed = bytes_of("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const SecretKey key = SecretKey::from_seed(seed);
  EXPECT_EQ(key.debug(), "SecretKey(d75a980182)");
  // "9d61" is how the seed's own hex begins, so finding it would mean the secret leaked.
  EXPECT_EQ(key.debug().find("9d61"), std::string::npos);
}

TEST(KeyTest, NodeIdTextRoundTrips) {
  const SecretKey key = SecretKey::generate();
  auto back = NodeId::from_hex(key.public_key().to_hex());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, key.public_key());
  // Upper-case digits must name the same key, although to_hex writes lower case.
  std::string upper = key.public_key().to_hex();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(*NodeId::from_hex(upper), key.public_key());
}

TEST(KeyTest, RefusesWhatIsNoPublicKey) {
  struct Case {
    std::string_view hex;
    const char* why;
  };
  // Each entry is well-formed hex of the right length, so only the point check can refuse it.
  const Case cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000", "small order"},
      {"0100000000000000000000000000000000000000000000000000000000000000", "the neutral point"},
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", "a point of order two"},
  };
  for (const auto& c : cases) {
    auto r = NodeId::from_hex(c.hex);
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().message(), "the bytes are not an Ed25519 public key") << c.why;
  }
  EXPECT_FALSE(NodeId::from_hex("abc"));
  // The length is right here, so the refusal comes from the decoder; "abc" already fails on its
  // length.
  EXPECT_FALSE(NodeId::from_hex(std::string(64, 'g')));
  // Goes to from_bytes directly, because from_hex would report a short input as InvalidHex.
  const std::array<std::uint8_t, 31> short_bytes{};
  auto r = NodeId::from_bytes(short_bytes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "a node id has 32 bytes, not 31");
}

}  // namespace
}  // namespace platform::net
