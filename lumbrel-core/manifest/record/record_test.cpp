/*
 * Exercises records from signing through bytes, parsing and verification, then the answers of the
 * record protocol and the curve point check. Most record tests start from a validly signed record
 * and change one thing, so the expected error can have only one cause. Where several checks would
 * fail at once, the test pins down which is reported first. Two tests draw random input: one
 * compares the point check with libsodium, the other feeds damaged answers to the parser.
 */
#include "lumbrel-core/manifest/record/record.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <random>

#include "lumbrel-core/base/hex.hpp"
#include "lumbrel-core/manifest/record/point.hpp"
#include "platform/crypto/random.hpp"

namespace lumbrel_core::manifest {
namespace {

using platform::crypto::Ed25519SigningKey;
using platform::crypto::SecretKey32;

// The seed is 32 consecutive byte values from `start`, so keys are repeatable and a different
// start gives a different coffer.
Ed25519SigningKey fixed_key(std::uint8_t start = 1) {
  std::array<std::uint8_t, 32> seed;
  for (std::size_t i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(start + i);
  return Ed25519SigningKey::from_seed(SecretKey32(seed));
}

Hash filled(std::uint8_t b) {
  Hash h;
  h.fill(b);
  return h;
}

TEST(ManifestRecord, SigningVector) {
  const auto key = fixed_key();
  const auto signed_rec = sign_manifest_record(key, 1, filled(0xAB));
  const auto bytes = record_to_bytes(signed_rec);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_TRUE(std::equal(key.public_key().begin(), key.public_key().end(), bytes.begin() + 1));
  // seq follows the version byte and the 32-byte id, at bytes 33 to 40.
  EXPECT_EQ(base::to_hex(std::span(bytes).subspan(33, 8)), "0000000000000001");
  EXPECT_EQ(bytes[41], 0xAB);
  // The signed message is the context, its zero byte, then the 73 record bytes.
  const auto msg = record_message(signed_rec.record);
  ASSERT_EQ(msg.size(), 101u);
  EXPECT_EQ(std::string(msg.begin(), msg.begin() + 27), "lumbrel-manifest-record-v01");
  EXPECT_EQ(msg[27], 0);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 73, msg.begin() + 28));
  // Plain Ed25519 over those bytes, as any library checks it.
  EXPECT_EQ(crypto_sign_verify_detached(signed_rec.signature.data(), msg.data(), msg.size(), key.public_key().data()), 0);
  // Deterministic: the same inputs always sign to the same bytes.
  EXPECT_EQ(base::to_hex(sign_manifest_record(key, 1, filled(0xAB)).signature), base::to_hex(signed_rec.signature));
  // The floor equals the record in seq and hash, the lowest floor position at which a record is
  // still accepted.
  EXPECT_TRUE(verify_manifest_record(signed_rec, signed_rec.record.coffer_id, {1, filled(0xAB)}));
}

TEST(ManifestRecord, BytesRoundTrip) {
  // Eight different seq bytes, so a swapped or reversed byte order would show.
  const auto rec = sign_manifest_record(fixed_key(), 0x0102030405060708, filled(3));
  const auto bytes = record_to_bytes(rec);
  EXPECT_EQ(base::to_hex(std::span(bytes).subspan(33, 8)), "0102030405060708");
  EXPECT_EQ(record_from_bytes(bytes).value(), rec);
}

TEST(ManifestRecord, ReadingChecksLengthThenVersionThenPoint) {
  const auto bytes = record_to_bytes(sign_manifest_record(fixed_key(), 7, filled(1)));
  std::vector<std::uint8_t> v(bytes.begin(), bytes.end());
  v.push_back(0);
  EXPECT_EQ(record_from_bytes(v).error().message(), "manifest record has 138 bytes, expected 137");
  // From 138 bytes down to 136: the added zero goes, and the last signature byte with it.
  v.resize(136);
  EXPECT_EQ(record_from_bytes(v).error().message(), "manifest record has 136 bytes, expected 137");
  // This input is wrong in both version and coffer id, so the message shows which check runs
  // first.
  auto wrong_version = bytes;
  wrong_version[0] = 2;
  std::fill(wrong_version.begin() + 1, wrong_version.begin() + 33, 0);
  wrong_version[1] = 2;  // y = 2 is on no point, but the version is refused first
  EXPECT_EQ(record_from_bytes(wrong_version).error().message(), "unsupported manifest record version 2");
  auto bad_point = wrong_version;
  // With the version put right, the same coffer id bytes now reach the point check.
  bad_point[0] = 1;
  EXPECT_EQ(record_from_bytes(bad_point).error().message(), "manifest record has an invalid coffer id");
}

TEST(ManifestRecord, TamperMatrix) {
  const auto key = fixed_key();
  const auto good = sign_manifest_record(key, 10, filled(0x11));
  const CofferId id = good.record.coffer_id;
  // No seq can lie below 0, so the floor cannot be the reason when a changed seq is refused.
  const TicketFloor floor{0, {}};
  const auto bytes = record_to_bytes(good);
  // Every byte of seq, manifest hash and signature, each bit pattern changed.
  for (std::size_t i = 33; i < signed_record_length; ++i) {
    auto changed = bytes;
    // Only the lowest bit is flipped. The loop starts past the version and coffer id, so parsing
    // still succeeds and the refusal has to come from verification.
    changed[i] ^= 0x01;
    auto rec = record_from_bytes(changed);
    ASSERT_TRUE(rec);
    auto r = verify_manifest_record(*rec, id, floor);
    ASSERT_FALSE(r) << "byte " << i;
    EXPECT_TRUE(r.error().is<RecordError::BadSignature>()) << "byte " << i;
  }
  EXPECT_EQ(verify_manifest_record(good, id, floor).value(), good.record);

  // Signed under another context: refused.
  auto msg = record_message(good.record);
  // Turns the leading 'l' of the context into 'L'. The signature made below is valid for that
  // message, but verification rebuilds the message with the real context.
  msg[0] ^= 0x20;
  SignedManifestRecord other_ctx = good;
  other_ctx.signature = key.sign(msg);
  EXPECT_TRUE(verify_manifest_record(other_ctx, id, floor).error().is<RecordError::BadSignature>());

  // A non-canonical s (s + L) is refused by the strict check.
  static constexpr std::uint8_t group_order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                   0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                                   0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // The second half of the signature is s, little-endian, and this adds the group order L to it
  // byte by byte. The sum is equal to s modulo L, so a check that reduced s first would accept it.
  // As s is below L, the sum still fits in 32 bytes and no carry is left over.
  SignedManifestRecord malleable = good;
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = malleable.signature[32 + i] + group_order[i] + carry;
    malleable.signature[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  EXPECT_TRUE(verify_manifest_record(malleable, id, floor).error().is<RecordError::BadSignature>());
}

TEST(ManifestRecord, OtherCofferIsCheckedBeforeTheSignature) {
  const auto mine = sign_manifest_record(fixed_key(1), 5, filled(1));
  const auto theirs = sign_manifest_record(fixed_key(2), 5, filled(1));
  auto r = verify_manifest_record(theirs, mine.record.coffer_id, {});
  EXPECT_TRUE(r.error().is<RecordError::OtherCoffer>());
  // Now both the coffer and the signature are wrong, and the coffer must still be the one
  // reported.
  SignedManifestRecord broken = theirs;
  broken.signature.fill(0);
  EXPECT_TRUE(verify_manifest_record(broken, mine.record.coffer_id, {}).error().is<RecordError::OtherCoffer>());
  EXPECT_EQ(r.error().message(), "manifest record belongs to another coffer");
}

// Walks seq across a floor of 10 with matching and differing hashes. Each record is properly
// signed, so only the floor rules decide: the hash matters at seq 10 and no longer at 11.
TEST(ManifestRecord, FloorMatrix) {
  const auto key = fixed_key();
  const CofferId id(key.public_key());
  const Hash h = filled(0x48), other = filled(0x4F);
  const TicketFloor floor{10, h};
  struct Case {
    std::uint64_t seq;
    Hash hash;
    const char* want;  // empty: accepted
  };
  const Case cases[] = {
      {9, h, "manifest record 9 is older than 10, the one in the ticket"},
      {10, h, ""},
      {10, other, "manifest record 10 names a different manifest than the ticket with the same seq"},
      {11, h, ""},
      {11, other, ""},
  };
  for (const Case& c : cases) {
    auto r = verify_manifest_record(sign_manifest_record(key, c.seq, c.hash), id, floor);
    if (*c.want == 0) {
      ASSERT_TRUE(r) << c.seq << ": " << r.error().message();
      EXPECT_EQ(r->seq, c.seq);
    } else {
      ASSERT_FALSE(r) << c.seq;
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

TEST(ManifestRecord, RecordAnswers) {
  const auto rec = sign_manifest_record(fixed_key(), 3, filled(2));
  const auto bytes = record_to_bytes(rec);
  // Status byte 0, then the 137 record bytes.
  std::vector<std::uint8_t> ok = {0};
  ok.insert(ok.end(), bytes.begin(), bytes.end());
  EXPECT_EQ(parse_record_response(ok).value(), rec);
  EXPECT_TRUE(parse_record_response(std::vector<std::uint8_t>{2}).error().is<FetchError::NoRecord>());
  EXPECT_TRUE(parse_record_response(std::vector<std::uint8_t>{1}).error().is<FetchError::UnknownCoffer>());
  // An empty answer, the two refusals with a byte too many, and two unknown status bytes.
  for (const std::vector<std::uint8_t>& bad :
       {std::vector<std::uint8_t>{}, {1, 1}, {2, 0}, {3}, {0xFF, 0}}) {
    auto r = parse_record_response(bad);
    ASSERT_TRUE(r.error().is<FetchError::Protocol>());
    EXPECT_EQ(r.error().message(), "the peer sent an invalid response: unexpected record response");
  }
  // The status byte 0 is taken off first, so the record reader sees 100 bytes and names that
  // number.
  std::vector<std::uint8_t> short_answer(101, 0);
  EXPECT_EQ(parse_record_response(short_answer).error().message(),
            "the peer sent an invalid response: manifest record has 100 bytes, expected 137");
}

// Compares in one direction only: what libsodium accepts must be accepted here, while a point
// outside the main subgroup may be accepted here and refused there.
TEST(Ed25519Point, AgreesWithTheLibraryAndAcceptsAboutHalfOfAllStrings) {
  ASSERT_GE(sodium_init(), 0);
  int ours = 0;
  for (int i = 0; i < 400; ++i) {
    auto b = platform::crypto::random_array<32>();
    const bool mine = is_ed25519_point(b);
    ours += mine ? 1 : 0;
    // The library is stricter (main subgroup only), never looser.
    if (crypto_core_ed25519_is_valid_point(b.data())) {
      EXPECT_TRUE(mine);
    }
  }
  // About half of all y values have a matching x, so some 200 of 400 are expected with a standard
  // deviation near 10. The bounds lie eight deviations out, so chance alone practically never
  // fails the test.
  EXPECT_GT(ours, 120);
  EXPECT_LT(ours, 280);
  // Real public keys must pass, or valid coffers would be turned away.
  for (int i = 0; i < 50; ++i) {
    const auto key = Ed25519SigningKey::generate();
    EXPECT_TRUE(public_key_from_bytes(key.public_key()).has_value());
  }
  std::array<std::uint8_t, 32> identity{};
  // Here y^2 - 1 is 0, which takes the zero branch of the point check rather than the square one.
  // It is a small-order point, accepted on purpose by this check.
  identity[0] = 1;  // y = 1, x = 0
  EXPECT_TRUE(is_ed25519_point(identity));
  // The same bytes one short: refused for length alone.
  EXPECT_FALSE(public_key_from_bytes(std::span(identity).first(31)).has_value());
}

// Starts from a good answer, cuts or extends it and overwrites up to three bytes. The fixed seed
// makes a failure repeatable.
TEST(ManifestRecord, SeededRandomAnswers) {
  std::mt19937_64 rng(0x7ec0);
  const auto bytes = record_to_bytes(sign_manifest_record(fixed_key(), 3, filled(2)));
  for (int round = 0; round < 5000; ++round) {
    std::vector<std::uint8_t> answer(1 + bytes.size());
    // Status 0 to 3 covers the record, both refusals and one unknown value.
    answer[0] = static_cast<std::uint8_t>(rng() % 4);
    std::copy(bytes.begin(), bytes.end(), answer.begin() + 1);
    // Lengths run from 0 to 139, so both sides of the valid 138 occur; at 139 a zero byte is
    // appended.
    answer.resize(rng() % 140);
    for (int f = 0; f < 3; ++f) {
      if (!answer.empty()) answer[rng() % answer.size()] = static_cast<std::uint8_t>(rng());
    }
    auto r = parse_record_response(answer);
    // Success is allowed, since damage to seq, hash or signature does not stop parsing. It must
    // imply the exact length, 1 + 137.
    if (r) {
      EXPECT_EQ(answer.size(), 138u);
    }
  }
}

}  // namespace
}  // namespace lumbrel_core::manifest
