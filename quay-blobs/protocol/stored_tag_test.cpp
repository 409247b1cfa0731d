/*
 * Checks the byte layout of a stored tag value, the round trip through encoding and decoding, and
 * the refusal of wrong lengths and format bytes.
 */
#include "quay-blobs/protocol/stored_tag.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace quay_blobs::protocol {
namespace {

Hash sample_hash() {
  std::array<std::uint8_t, 32> b{};
  // The bytes run from 0xA0 to 0xBF, all different, so a shifted or reordered hash would fail the
  // comparison.
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(0xA0 + i);
  return Hash(b);
}

TEST(StoredTagValue, HashFirstThenTheFormatByte) {
  const Hash h = sample_hash();
  const auto seq = encode_stored_tag_value({h, BlobFormat::HashSeq});
  const auto raw = encode_stored_tag_value({h, BlobFormat::Raw});
  EXPECT_TRUE(std::equal(h.as_bytes().begin(), h.as_bytes().end(), seq.begin()));
  EXPECT_EQ(seq[32], 1);
  EXPECT_EQ(raw[32], 0);
  // The format changes the last byte alone.
  EXPECT_TRUE(std::equal(raw.begin(), raw.begin() + 32, seq.begin()));
  EXPECT_EQ(decode_stored_tag_value(seq), (HashAndFormat{h, BlobFormat::HashSeq}));
  EXPECT_EQ(decode_stored_tag_value(raw), (HashAndFormat{h, BlobFormat::Raw}));
}

TEST(StoredTagValue, RefusesMalformedValues) {
  auto bad_format = encode_stored_tag_value({sample_hash(), BlobFormat::Raw});
  // 2 is the lowest format byte refused.
  bad_format[32] = 2;
  const std::vector<std::uint8_t> short_value(32, 0);
  // Being all zeros, this value has an acceptable byte at index 32 and fails on its length alone.
  const std::vector<std::uint8_t> long_value(34, 0);
  EXPECT_EQ(decode_stored_tag_value(bad_format).error(), DecodeFailure::BadValue);
  EXPECT_EQ(decode_stored_tag_value(short_value).error(), DecodeFailure::BadValue);
  EXPECT_EQ(decode_stored_tag_value(long_value).error(), DecodeFailure::BadValue);
  EXPECT_FALSE(decode_stored_tag_value({}).has_value());
}

}  // namespace
}  // namespace quay_blobs::protocol
