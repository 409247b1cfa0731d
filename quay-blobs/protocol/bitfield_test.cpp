/*
 * Checks the compact bitfield form in both directions, its normalisation, and the failure reported
 * for each kind of malformed input. A last test covers how a list of chunk range sets is folded
 * into runs. Expected sets are written as plain boundary lists, where an odd number of boundaries
 * means the last range is open-ended.
 */
#include "quay-blobs/protocol/bitfield.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "quay-blobs/protocol/runs.hpp"

namespace quay_blobs::protocol {
namespace {

using Bytes8 = std::vector<std::uint8_t>;
using V = std::vector<std::uint64_t>;

ChunkRanges cr(V b) { return ranges_from_boundaries(std::span<const std::uint64_t>(b)); }

TEST(BitfieldCompactForm, Table) {
  struct Case {
    Bytes8 bytes;
    std::uint64_t size;
    V ranges;
  };
  // The size bytes are LEB128, low seven bits first: B8 17 is 56 + 23 × 128 = 3000, and 80 08 is 8
  // × 128 = 1024.
  const std::vector<Case> cases = {
      // Size 3000 with chunk 1 only.
      {{0x03, 0xB8, 0x17, 0x01, 0x02}, 3000, {1, 2}},
      {{0x01, 0x05}, 5, {}},
      {{0x02, 0x00, 0x00}, 0, {0}},
      {{0x02, 0x80, 0x08, 0x00}, 1024, {0}},
  };
  for (const auto& c : cases) {
    const auto b = decode_bitfield(c.bytes);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->size, c.size);
    EXPECT_EQ(V(b->ranges.boundaries().begin(), b->ranges.boundaries().end()), c.ranges);
    // Exact bytes come back only because these cases are already canonical; a set that decoding
    // normalises would not belong in this table.
    EXPECT_EQ(encode_bitfield(*b), c.bytes);
  }
}

TEST(BitfieldCompactForm, DecodingNormalisesAgainstTheChunkCount) {
  // Size 3000 holding chunks 0 to 2 is complete; holding chunk 2 is open-ended.
  EXPECT_EQ(decode_bitfield(Bytes8{0x03, 0xB8, 0x17, 0x00, 0x03})->ranges, cr({0}));
  // Chunk 2 is the last of 3, so the closing boundary 3 is dropped and {2, 3} turns into {2}.
  EXPECT_EQ(decode_bitfield(Bytes8{0x03, 0xB8, 0x17, 0x02, 0x03})->ranges, cr({2}));
}

TEST(BitfieldCompactForm, RefusesMalformedInput) {
  struct Case {
    const char* what;
    Bytes8 bytes;
    DecodeFailure failure;
  };
  Bytes8 million = {0xC0, 0x84, 0x3D, 0x01, 0x02, 0x03};  // count 1,000,000 then three numbers
  // Where a count promises more numbers than follow, the failure is the early end, not a bad
  // value. The runaway number has eleven bytes, one more than a 64-bit LEB128 value can need.
  const std::vector<Case> cases = {
      {"zero count", {0x00}, DecodeFailure::BadValue},
      {"equal boundaries", {0x03, 0x0A, 0x02, 0x02}, DecodeFailure::BadValue},
      {"falling boundaries", {0x04, 0x0A, 0x01, 0x05, 0x03}, DecodeFailure::BadValue},
      {"ends early", {0x03, 0x0A, 0x02}, DecodeFailure::UnexpectedEnd},
      {"empty", {}, DecodeFailure::UnexpectedEnd},
      {"huge count", million, DecodeFailure::UnexpectedEnd},
      {"runaway number", {0x01, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},
       DecodeFailure::BadVarint},
  };
  for (const auto& c : cases) {
    const auto b = decode_bitfield(c.bytes);
    ASSERT_FALSE(b.has_value()) << c.what;
    EXPECT_EQ(b.error(), c.failure) << c.what;
  }
}

TEST(RangeSetRuns, FromSets) {
  const ChunkRanges a = cr({0, 4});
  const ChunkRanges b = cr({2});
  const ChunkRanges e{};
  struct Case {
    std::vector<ChunkRanges> sets;
    RangeSetRuns runs;
    std::uint64_t count;
  };
  // A run starts where a set differs from the one before it, with the empty set assumed before the
  // first. So leading empty sets give no run and {e, e} gives none at all; only the count still
  // shows them.
  const std::vector<Case> cases = {
      {{a, a, b, b, e}, {{0, a}, {2, b}, {4, e}}, 5},
      {{e, a}, {{1, a}}, 2},
      {{}, {}, 0},
      {{e, e}, {}, 2},
      {{a, e, a}, {{0, a}, {1, e}, {2, a}}, 3},
  };
  for (const auto& c : cases) {
    const auto [runs, count] = range_set_runs_from_sets(c.sets);
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(count, c.count);
  }
}

}  // namespace
}  // namespace quay_blobs::protocol
