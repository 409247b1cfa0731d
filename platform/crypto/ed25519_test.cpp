/*
 * Checks Ed25519 signing and strict verification, starting from the key pair of one RFC 8032
 * vector. rfc_key rebuilds that key for each test, which then compares exact bytes or alters one
 * input and expects a refusal. The last test builds by hand signatures and keys that a looser
 * verifier could accept.
 */
#include "platform/crypto/ed25519.hpp"

#include <gtest/gtest.h>

#include "platform/crypto/test_hex.hpp"

namespace platform::crypto {
namespace {

using testing::hex;
using testing::unhex;

// RFC 8032, section 7.1, test 1.
const char* const seed_hex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const char* const public_hex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const char* const signature_hex =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd2"
    "5bf5f0595bbe24655141438e7a100b";

Ed25519SigningKey rfc_key() { return Ed25519SigningKey::from_seed(*SecretKey32::from_slice(unhex(seed_hex))); }

TEST(Ed25519, MatchesTheRfcVector) {
  const auto key = rfc_key();
  EXPECT_EQ(hex(key.public_key()), public_hex);
  // The vector signs the empty message. Ed25519 signing draws no randomness, so the bytes can be
  // compared exactly.
  EXPECT_EQ(hex(key.sign({})), signature_hex);
  EXPECT_EQ(ed25519_public_key(key.seed()), key.public_key());
  EXPECT_TRUE(ed25519_verify_strict(key.public_key(), {}, key.sign({})));
}

TEST(Ed25519, RefusesAnyChange) {
  const auto key = rfc_key();
  const std::vector<std::uint8_t> message{1, 2, 3};
  const auto sig = key.sign(message);
  auto bad_sig = sig;
  // Byte 10 is in R, the first 32 bytes of the signature; S is left as it was.
  bad_sig[10] ^= 0x20;
  EXPECT_FALSE(ed25519_verify_strict(key.public_key(), message, bad_sig));
  const std::vector<std::uint8_t> other{1, 2, 4};
  EXPECT_FALSE(ed25519_verify_strict(key.public_key(), other, sig));
  const auto other_key = Ed25519SigningKey::generate();
  EXPECT_FALSE(ed25519_verify_strict(other_key.public_key(), message, sig));
}

TEST(Ed25519, StrictFormRefusesNonCanonicalScalarsAndSmallOrderKeys) {
  const auto key = rfc_key();
  auto sig = key.sign({});
  // S + L is the same scalar modulo L, but not its canonical form.
  const auto l = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    // S is the second half of the signature, lowest byte first, so the carry moves upwards. The
    // first step is 0x5f + 0xed = 0x14c: it stores 0x4c and carries 1. The top byte becomes 0x0b +
    // 0x10 = 0x1b, so the sum still fits in 32 bytes.
    const unsigned sum = sig[32 + i] + l[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  EXPECT_FALSE(ed25519_verify_strict(key.public_key(), {}, sig));

  Ed25519PublicKey identity{};
  identity[0] = 1;  // the neutral point: small order
  EXPECT_FALSE(ed25519_is_valid_point(identity));
  EXPECT_TRUE(ed25519_is_valid_point(key.public_key()));
  Ed25519Signature zero_r{};
  zero_r[0] = 1;  // R = neutral point, S = 0 verifies under a non-strict rule
  EXPECT_FALSE(ed25519_verify_strict(identity, {}, zero_r));
}

}  // namespace
}  // namespace platform::crypto
