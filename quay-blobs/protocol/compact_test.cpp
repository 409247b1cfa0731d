/*
 * Checks the LEB128 writer, its length function and the reader against shared byte examples, then
 * refused input, the buffer's move to the heap and canonical chunk ranges. The first test writes
 * into a vector through the append adapter, sink and writer, and reads the expected bytes back
 * with CompactReader.
 */
#include "quay-blobs/protocol/compact.hpp"

#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "quay-blobs/protocol/boundaries.hpp"

namespace quay_blobs::protocol {
namespace {

std::vector<std::uint8_t> leb(std::uint64_t v) {
  std::vector<std::uint8_t> out;
  // Each object from here on refers to the one before it, so the order of declaration matters.
  VectorAppend va{out};
  AppendSink sink(va);
  CompactWriter w(sink);
  w.varint(v);
  return out;
}

TEST(Compact, Leb128FormsAndLengths) {
  struct Case {
    std::uint64_t value;
    std::vector<std::uint8_t> bytes;
  };
  // For 300 the low seven bits are 0x2C, which with the continuation bit gives 0xAC; 300 >> 7
  // leaves 0x02. 127 and 128 sit on either side of the step to two bytes.
  const std::vector<Case> cases = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {16'777'216, {0x80, 0x80, 0x80, 0x08}},
      {std::numeric_limits<std::uint64_t>::max(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(leb(c.value), c.bytes) << c.value;
    EXPECT_EQ(varint_len(c.value), c.bytes.size()) << c.value;
    CompactReader r(c.bytes);
    EXPECT_EQ(r.varint(), c.value);
    EXPECT_TRUE(r.at_end());
  }
}

TEST(Compact, RefusesRunawayAndTruncatedNumbers) {
  // Both inputs fail on the tenth byte, which may only be 0 or 1, so the eleventh byte is never
  // read.
  const std::vector<std::vector<std::uint8_t>> bad_varints = {
      // Eleven bytes.
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
      // Ten bytes but past 64 bits.
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},
  };
  for (const auto& b : bad_varints) {
    CompactReader r(b);
    EXPECT_EQ(r.varint().error(), DecodeFailure::BadVarint);
  }
  // Both bytes carry the continuation bit, so the reader still wants a third.
  const std::vector<std::uint8_t> truncated = {0x80, 0x80};
  CompactReader r(truncated);
  EXPECT_EQ(r.varint().error(), DecodeFailure::UnexpectedEnd);

  // A byte string whose declared length runs past the end.
  const std::vector<std::uint8_t> long_bytes = {0x05, 0x61, 0x62};
  CompactReader r2(long_bytes);
  EXPECT_EQ(r2.bytes().error(), DecodeFailure::UnexpectedEnd);
  const std::vector<std::uint8_t> bad_bool = {0x02};
  CompactReader r3(bad_bool);
  EXPECT_EQ(r3.boolean().error(), DecodeFailure::BadValue);
}

TEST(Compact, InlineBufferSpillsPastItsRoom) {
  InlineBuffer<128> buf;
  std::vector<std::uint8_t> block(128, 7);
  buf.append(block.data(), block.size());
  EXPECT_FALSE(buf.on_heap());
  // The 129th byte does not fit: the buffer grows to 256 and must carry the first 128 along.
  buf.push_back(9);
  EXPECT_TRUE(buf.on_heap());
  ASSERT_EQ(buf.size(), 129u);
  EXPECT_EQ(buf.data()[127], 7);
  EXPECT_EQ(buf.data()[128], 9);
}

TEST(Boundaries, CanonicalChunkRangesOfA3000ByteBlob) {
  using boundaries::canonical_chunk_ranges;
  using V = std::vector<std::uint64_t>;
  // Chunks 0..2; the last chunk is 2.
  EXPECT_EQ(canonical_chunk_ranges(V{2, 3}, 3000), (V{2}));
  // This set is chunks 0 and 2. Holding the last chunk drops the closing 3, while the gap at chunk
  // 1 stays.
  EXPECT_EQ(canonical_chunk_ranges(V{0, 1, 2, 3}, 3000), (V{0, 1, 2}));
  EXPECT_EQ(canonical_chunk_ranges(V{0, 3}, 3000), (V{0}));
  EXPECT_EQ(canonical_chunk_ranges(V{0, 1}, 3000), (V{0, 1}));
  EXPECT_EQ(canonical_chunk_ranges(V{1, 2}, 3000), (V{1, 2}));
  EXPECT_EQ(canonical_chunk_ranges(V{}, 0), (V{}));
  EXPECT_EQ(canonical_chunk_ranges(V{0}, 0), (V{0}));
  // Size 1025: the last chunk is 1.
  EXPECT_EQ(canonical_chunk_ranges(V{1, 2}, 1025), (V{1}));
}

}  // namespace
}  // namespace quay_blobs::protocol
