/*
 * Checks the sequence from four sides: lookup by index, building from a map, building from delta
 * pairs, and walking. Expected sequences are written as literal entries through seq and compared
 * entry by entry, so the tests pin the exact entry list and not just the ranges in force. Walks go
 * through walk_indexes, which caps their length.
 */
#include "quay-blobs/protocol/ranges_seq.hpp"

#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace quay_blobs::protocol {
namespace {

using Entry = ChunkRangesSeq::Entry;
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

ChunkRanges from(std::uint64_t start) { return ChunkRanges::from(start); }
ChunkRanges range(std::uint64_t a, std::uint64_t b) { return ChunkRanges::range(a, b); }

// The result is dereferenced unchecked, so the starts passed in must not decrease; a refused list
// is tested through from_entries directly.
ChunkRangesSeq seq(std::initializer_list<Entry> entries) {
  return *ChunkRangesSeq::from_entries(ChunkRangesSeq::Entries(entries));
}

// The cap is needed because a sequence whose last entry is not empty has no end. A result of
// exactly `limit` indexes may therefore be a walk that was cut off.
std::vector<std::uint64_t> walk_indexes(ChunkRangesSeq s, std::size_t limit = 16) {
  ChunkRangesSeqIter it(std::move(s));
  std::vector<std::uint64_t> out;
  while (out.size() < limit) {
    auto step = it.next();
    if (!step) break;
    out.push_back(step->first);
  }
  return out;
}

TEST(ChunkRangesSeq, RangesInForce) {
  // Index 0 lies before the first start and wants nothing, index 2 still falls under the entry at
  // 1, and the empty entry at 6 holds for every index from there on.
  const auto s = seq({{1, from(0)}, {3, range(2, 5)}, {3, range(0, 1)}, {6, ChunkRanges{}}});
  EXPECT_TRUE(s.ranges_at(0).is_empty());
  EXPECT_TRUE(s.root_ranges().is_empty());
  EXPECT_EQ(s.ranges_at(2), from(0));
  // Of two entries with one start, the later one holds.
  EXPECT_EQ(s.ranges_at(4), range(0, 1));
  EXPECT_TRUE(s.ranges_at(1000).is_empty());
  EXPECT_FALSE(ChunkRangesSeq::from_entries({{2, from(0)}, {1, from(0)}}).has_value());
  // The debug form lists both entries that start at 3, including the one that is never in force.
  EXPECT_EQ(s.debug(), "ChunkRangesSeq[(1, RangeSet{0..}), (3, RangeSet{2..5}), (3, RangeSet{0..1}), (6, RangeSet{})]");
}

TEST(ChunkRangesSeq, BuiltFromAMapOfIndexes) {
  // Index 1 repeats the ranges of 0 and is merged, 2 and 3 are a gap that becomes one empty entry
  // at 2, and 5 closes the sequence after the last index.
  std::map<std::uint64_t, ChunkRanges> map{{0, from(0)}, {1, from(0)}, {4, range(0, 2)}};
  EXPECT_EQ(chunk_ranges_seq_from_iter(std::move(map)),
            seq({{0, from(0)}, {2, ChunkRanges{}}, {4, range(0, 2)}, {5, ChunkRanges{}}}));
  EXPECT_TRUE(chunk_ranges_seq_from_iter({{0, ChunkRanges{}}, {3, ChunkRanges{}}}).is_empty());
  EXPECT_TRUE(chunk_ranges_seq_from_iter({}).is_empty());
  // Leading indexes without ranges give no entry.
  EXPECT_EQ(chunk_ranges_seq_from_iter({{2, from(1)}, {3, from(1)}}), seq({{2, from(1)}, {4, ChunkRanges{}}}));
}

TEST(ChunkRangesSeq, ReadFromDeltaPairs) {
  // Run lengths {0, 4} skip nothing and take four, giving 0..4; the second pair starts at 0 + 2
  // and its missing runs give empty ranges.
  const std::vector<RangesDelta> pairs{{0, {0, 4}}, {2, {}}};
  EXPECT_EQ(chunk_ranges_seq_from_deltas(pairs), seq({{0, range(0, 4)}, {2, ChunkRanges{}}}));
  // The starts are 3 and 3 + 1 = 4. Runs {2} skip two and take the rest; runs {1, 0, 3} skip one,
  // take none, skip three more and take everything from 4.
  const std::vector<RangesDelta> odd{{3, {2}}, {1, {1, 0, 3}}};
  EXPECT_EQ(chunk_ranges_seq_from_deltas(odd), seq({{3, from(2)}, {4, from(4)}}));
  // A later delta counts from the previous start; a sum past 64 bits is refused.
  const std::vector<RangesDelta> past{{u64_max, {0}}, {1, {0}}};
  EXPECT_FALSE(chunk_ranges_seq_from_deltas(past).has_value());
  // No pairs is a valid request for nothing, so the optional holds an empty sequence and is not
  // nullopt.
  EXPECT_TRUE(chunk_ranges_seq_from_deltas({})->is_empty());
}

TEST(ChunkRangesSeq, IteratorWalksTheWantedIndexes) {
  EXPECT_EQ(walk_indexes(seq({{0, from(0)}, {2, ChunkRanges{}}, {4, range(0, 2)}, {5, ChunkRanges{}}})),
            (std::vector<std::uint64_t>{0, 1, 4}));
  EXPECT_TRUE(walk_indexes(ChunkRangesSeq()).empty());
  // A last entry that is not empty never ends the walk.
  EXPECT_EQ(walk_indexes(seq({{1, from(0)}}), 4), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  // A long stretch with nothing wanted is crossed in one step.
  EXPECT_EQ(walk_indexes(seq({{0, from(0)}, {1, ChunkRanges{}}, {u64_max, from(0)}})),
            (std::vector<std::uint64_t>{0, u64_max}));
  // Both entries at 0 are taken in by the first call, so 1..3 is overwritten by 5.. before
  // anything is returned.
  ChunkRangesSeqIter it(seq({{0, range(1, 3)}, {0, from(5)}, {1, ChunkRanges{}}}));
  auto first = it.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->second, from(5));
  // The position is now 1, where the empty entry takes over and none is left to follow it.
  EXPECT_FALSE(it.next().has_value());
}

}  // namespace
}  // namespace quay_blobs::protocol
