/*
 * Pins the byte layout of the signed manifest record, the order in which reading refuses bad
 * input, and the curve point check behind the coffer id. The 137 bytes are version (0), coffer id
 * (1–32), seq (33–40), manifest hash (41–72) and signature (73–136). Random input comes from
 * libsodium, so each test initialises it first.
 */
#include "lumbrel-core/store/manifest_record.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

namespace lumbrel_core::store {
namespace {

// The coffer id comes from a real key pair because reading back refuses an id that is not a curve
// point. Hash and signature are filler with distinct bytes, which makes their offsets visible.
SignedManifestRecord sample(std::uint64_t seq) {
  unsigned char pk[32], sk[64];
  crypto_sign_keypair(pk, sk);
  SignedManifestRecord r;
  CofferId::Bytes b;
  std::copy(pk, pk + 32, b.begin());
  r.record.coffer_id = CofferId(b);
  r.record.seq = seq;
  r.record.manifest_hash.fill(0xAB);
  r.signature.fill(0x5A);
  return r;
}

TEST(ManifestRecord, BytesReadBackAndHoldSeqBigEndian) {
  ASSERT_GE(sodium_init(), 0);
  const auto rec = sample(1);
  const auto bytes = record_to_bytes(rec);
  EXPECT_EQ(bytes[0], 1);
  // A seq of 1 in big-endian order is seven zero bytes followed by 1.
  for (int i = 33; i < 40; ++i) EXPECT_EQ(bytes[static_cast<std::size_t>(i)], 0);
  EXPECT_EQ(bytes[40], 1);
  EXPECT_EQ(bytes[41], 0xAB);
  EXPECT_EQ(bytes[73], 0x5A);
  auto back = record_from_bytes(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, rec);
}

TEST(ManifestRecord, ReadingRefusesLengthVersionAndBadPointInThatOrder) {
  ASSERT_GE(sodium_init(), 0);
  auto bytes = record_to_bytes(sample(7));
  std::vector<std::uint8_t> v(bytes.begin(), bytes.end());
  v.push_back(0);
  EXPECT_EQ(record_from_bytes(v).error().message(), "manifest record has 138 bytes, expected 137");
  v.resize(136);
  EXPECT_EQ(record_from_bytes(v).error().message(), "manifest record has 136 bytes, expected 137");
  auto wrong_version = bytes;
  wrong_version[0] = 2;
  // The id is overwritten too, yet the version's message is expected, so the version must be
  // checked before the id.
  for (int i = 1; i < 33; ++i) wrong_version[static_cast<std::size_t>(i)] = 0xFF;
  EXPECT_EQ(record_from_bytes(wrong_version).error().message(), "unsupported manifest record version 2");
  // y = 2 is not the y of any curve point.
  auto bad_point = bytes;
  for (int i = 1; i < 33; ++i) bad_point[static_cast<std::size_t>(i)] = 0;
  // The y coordinate is stored little-endian, so its lowest byte comes first, right after the
  // version.
  bad_point[1] = 2;
  EXPECT_EQ(record_from_bytes(bad_point).error().message(), "manifest record has an invalid coffer id");
}

TEST(Ed25519Point, AgreesWithTheLibraryAndAcceptsAboutHalfOfAllStrings) {
  ASSERT_GE(sodium_init(), 0);
  int ours = 0;
  for (int i = 0; i < 400; ++i) {
    std::array<std::uint8_t, 32> b;
    randombytes_buf(b.data(), b.size());
    const bool mine = is_ed25519_point(b);
    ours += mine ? 1 : 0;
    // The library is stricter (main subgroup only), never looser.
    if (crypto_core_ed25519_is_valid_point(b.data())) {
      EXPECT_TRUE(mine);
    }
  }
  // About 200 of 400 are expected with a standard deviation of 10, so these limits lie eight
  // deviations away and chance will practically never break them.
  EXPECT_GT(ours, 120);
  EXPECT_LT(ours, 280);
  for (int i = 0; i < 50; ++i) {
    unsigned char pk[32], sk[64];
    crypto_sign_keypair(pk, sk);
    EXPECT_TRUE(is_ed25519_point(std::span<const std::uint8_t, 32>(pk, 32)));
  }
  // The identity is a curve point of small order, which libsodium's own check refuses, so only
  // `is_ed25519_point` is asked here.
  std::array<std::uint8_t, 32> identity{};
  identity[0] = 1;  // y = 1, x = 0
  EXPECT_TRUE(is_ed25519_point(identity));
}

}  // namespace
}  // namespace lumbrel_core::store
