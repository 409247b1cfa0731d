/*
 * Checks the tree arithmetic and the range truncation against separate statements of the same
 * rules. A recursive walk numbers the parents over a count of chunk groups, and pre_order_index
 * must agree for small and random sizes. Worked examples then pin node numbers, levels and byte
 * sizes around group edges. Truncation is compared with a result built from set operations on
 * random ranges, then with hand-picked lists. Fixed seeds repeat the same cases on each run.
 */
#include "platform/bao/tree.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace platform::bao {
namespace {

// Pre-order ranks of the parents over `groups` groups, from the tree itself.
void ranks(std::uint64_t lo, std::uint64_t hi, std::uint64_t& next,
           std::map<std::uint64_t, std::uint64_t>& out) {
  if (hi - lo < 2) return;
  const std::uint64_t p = pow2_below(hi - lo);
  // Numbering the parent before either side is what makes the order pre-order. The key is the last
  // chunk of the left side: over groups [2,4), p is 1 and the node is 3 * 16 - 1 = 47.
  out[(lo + p) * group_chunks - 1] = next++;
  ranks(lo, lo + p, next, out);
  ranks(lo + p, hi, next, out);
}

TEST(Tree, PreOrderIndexMatchesTheTreeForEverySize) {
  std::vector<std::uint64_t> group_counts;
  for (std::uint64_t g = 1; g <= 300; ++g) group_counts.push_back(g);
  std::mt19937_64 rng(5);
  for (int i = 0; i < 20; ++i) group_counts.push_back(1 + rng() % 100000);
  for (std::uint64_t g : group_counts) {
    // The last group gets 1 to group_size bytes, so the group count stays g whether that group is
    // short or full.
    const std::uint64_t size = (g - 1) * group_size + 1 + rng() % group_size;
    ASSERT_EQ(group_count(size), g);
    std::map<std::uint64_t, std::uint64_t> want;
    std::uint64_t next = 0;
    ranks(0, g, next, want);
    // A binary tree over g groups has g - 1 parents with one stored pair each, so a single group
    // needs no outboard.
    ASSERT_EQ(want.size() * pair_size, outboard_size(size));
    for (const auto& [node, rank] : want) {
      ASSERT_TRUE(node_is_persisted(node, size)) << node;
      ASSERT_EQ(pre_order_index(node, size), rank) << "groups " << g << " node " << node;
    }
  }
}

TEST(Tree, NumbersAndShapesOfTheWorkedExamples) {
  // Five groups: root (node 63), [0,4) (31), [0,2) (15), [2,4) (47).
  const std::uint64_t five = 4 * group_size + 10;
  EXPECT_EQ(pre_order_index(63, five), 0u);
  EXPECT_EQ(pre_order_index(31, five), 1u);
  EXPECT_EQ(pre_order_index(15, five), 2u);
  EXPECT_EQ(pre_order_index(47, five), 3u);
  EXPECT_EQ(node_level(15), 4u);
  EXPECT_EQ(node_level(63), 6u);
  // Below group level nothing is stored; level 4 only when its right group exists.
  EXPECT_FALSE(node_is_persisted(7, five));
  EXPECT_TRUE(node_is_persisted(15, 16385));
  EXPECT_FALSE(node_is_persisted(15, 16384));
  EXPECT_EQ(outboard_size(0), 0u);
  EXPECT_EQ(outboard_size(16384), 0u);
  EXPECT_EQ(outboard_size(16385), 64u);
  // This is exactly 257 groups, hence 256 pairs of 64 bytes; one more byte opens another group and
  // adds a pair.
  EXPECT_EQ(outboard_size(4'210'688), 16'384u);
  EXPECT_EQ(outboard_size(4'210'689), 16'448u);
  EXPECT_EQ(chunk_count(0), 1u);
  EXPECT_EQ(chunk_count(100'000), 98u);
  EXPECT_EQ(chunk_end_byte(98, 100'000), 100'000u);
  EXPECT_EQ(chunk_end_byte(3, 100'000), 3072u);
  const std::uint64_t max = ~std::uint64_t{0};
  // The count is 2^54 chunks, whose nominal end of 2^64 does not fit in 64 bits; the result must
  // be the size, not a wrapped 0.
  EXPECT_EQ(chunk_end_byte(chunk_count(max), max), max);
}

TEST(Tree, TruncationKeepsTheBlobPartAndProvesTheEnd) {
  // Against the rule stated as sets: chunks below the last stay as they are,
  // the last is selected when anything at or past it was.
  std::mt19937_64 rng(11);
  for (int i = 0; i < 2000; ++i) {
    std::vector<std::uint64_t> b;
    for (std::uint64_t x = 0; x < 30; ++x)
      if (rng() % 6 == 0) b.push_back(x);
    // Boundaries alternate between start and end, so an odd number of them leaves the last range
    // open.
    const ChunkRanges r = *ChunkRanges::from_boundaries(b);
    // The last chunk is at most 24 while boundaries reach 29, so some ranges lie wholly past the
    // end.
    const std::uint64_t size = rng() % (25 * 1024);
    const std::uint64_t last = last_chunk(size);
    const ChunkRanges cut = truncate_ranges(r, size);
    ChunkRanges want = r & ChunkRanges::range(0, last);
    if (r.intersects(last, ~std::uint64_t{0}) || r.contains(~std::uint64_t{0}))
      want |= ChunkRanges::range(last, last + 1);
    // Chunks after the last are masked off because a cut may stay open-ended, as when {9, 12}
    // becomes everything from 9.
    ASSERT_EQ(cut & ChunkRanges::range(0, last + 1), want) << r.debug() << " size " << size;
  }
  // The boundary cases in list form.
  const auto cut = [](std::initializer_list<std::uint64_t> b, std::uint64_t size) {
    return truncate_ranges(*ChunkRanges::from_boundaries(std::vector<std::uint64_t>(b)), size);
  };
  const std::uint64_t size = 10 * 1024;  // last chunk 9
  EXPECT_EQ(cut({9, 12}, size), ChunkRanges::from(9));
  EXPECT_EQ(cut({2, 9}, size), ChunkRanges::range(2, 9));
  // [11,12) lies past the end and so selects chunk 9, which joins [2,9) into one open range.
  EXPECT_EQ(cut({2, 9, 11, 12}, size), ChunkRanges::from(2));
  EXPECT_EQ(cut({2, 12}, size), ChunkRanges::from(2));
  EXPECT_EQ(cut({2, 4}, size), ChunkRanges::range(2, 4));
  EXPECT_EQ(cut({20}, size), ChunkRanges::from(9));
  EXPECT_EQ(cut({20, 30}, size), ChunkRanges::from(9));
  EXPECT_EQ(cut({0}, 0), ChunkRanges::all());
  EXPECT_EQ(cut({}, size), ChunkRanges());
}

}  // namespace
}  // namespace platform::bao
