/*
 * Builds a sequence from two hashes, parses its bytes back and reads them through each accessor,
 * then tries content of a bad length and empty content.
 */
#include "quay-blobs/hashseq/hashseq.hpp"

#include <gtest/gtest.h>

namespace quay_blobs::hashseq {
namespace {

TEST(HashSeq, HoldsWholeHashesOnly) {
  const Hash a = Hash::of(std::vector<std::uint8_t>{1}), b = Hash::of(std::vector<std::uint8_t>{2});
  const HashSeq built(std::vector<Hash>{a, b});
  ASSERT_EQ(built.bytes().size(), 64u);
  auto parsed = HashSeq::parse(built.bytes());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[0], a);
  EXPECT_EQ(parsed->get(1), b);
  EXPECT_FALSE(parsed->get(2));
  EXPECT_EQ(parsed->hashes(), (std::vector<Hash>{a, b}));
  EXPECT_EQ(hash_seq_get(built.bytes(), 1), b);

  // One whole hash plus a stray byte: both `parse` and the in-place lookup at index 0 must refuse
  // it.
  const std::vector<std::uint8_t> odd(33);
  auto bad = HashSeq::parse(odd);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid hash sequence");
  EXPECT_FALSE(hash_seq_get(odd, 0));

  auto none = HashSeq::parse({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace quay_blobs::hashseq
