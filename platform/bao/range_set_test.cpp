/*
 * Tests the set type by comparing its answers with brute-force membership on small random sets,
 * then with hand-worked cases for its edges, text form, run lengths and byte conversions. The
 * random part checks each operation value by value and also that its result is canonical, since
 * equality compares boundaries. The last test covers the small vector that holds the boundaries,
 * on both sides of its in-place limit.
 */
#include "platform/bao/range_set.hpp"

#include <gtest/gtest.h>

#include <random>

namespace platform::bao {
namespace {

using Set = ChunkRanges;

// The list must increase strictly, as the optional is dereferenced unchecked.
Set of(std::initializer_list<std::uint64_t> b) {
  return *Set::from_boundaries(std::vector<std::uint64_t>(b));
}

// A random set over [0, 40), sometimes open at the end.
Set random_set(std::mt19937& rng) {
  std::vector<std::uint64_t> b;
  // Rising x keeps the boundaries strictly increasing. An odd number of picks leaves the set open.
  for (std::uint64_t x = 0; x < 40; ++x)
    if (rng() % 5 == 0) b.push_back(x);
  return *Set::from_boundaries(b);
}

TEST(RangeSet, SetOperationsAgreeWithMembershipEverywhere) {
  std::mt19937 rng(3);
  for (int round = 0; round < 300; ++round) {
    const Set a = random_set(rng), b = random_set(rng);
    const Set u = a | b, i = a & b, d = a - b, x = a ^ b;
    // No boundary lies above 39, so the values from 40 to 44 check the tail, where an open set
    // goes on and a closed one has ended.
    for (std::uint64_t v = 0; v < 45; ++v) {
      const bool in_a = a.contains(v), in_b = b.contains(v);
      ASSERT_EQ(u.contains(v), in_a || in_b);
      ASSERT_EQ(i.contains(v), in_a && in_b);
      ASSERT_EQ(d.contains(v), in_a && !in_b);
      ASSERT_EQ(x.contains(v), in_a != in_b);
    }
    // Results are canonical: strictly increasing boundaries.
    for (const Set* s : {&u, &i, &d, &x}) ASSERT_TRUE(Set::from_boundaries(s->boundaries()));
    ASSERT_EQ(a.is_subset_of(b), (a - b).is_empty());
    ASSERT_TRUE(i.is_subset_of(a));
    // Windows of five values every three, so they overlap and begin and end at varied places
    // relative to the runs.
    for (std::uint64_t lo = 0; lo < 42; lo += 3) {
      bool all = true, any = false;
      for (std::uint64_t v = lo; v < lo + 5; ++v) {
        all = all && a.contains(v);
        any = any || a.contains(v);
      }
      ASSERT_EQ(a.contains_range(lo, lo + 5), all);
      ASSERT_EQ(a.intersects(lo, lo + 5), any);
    }
  }
}

TEST(RangeSet, EmptyAllAndOpenSets) {
  EXPECT_TRUE(Set().is_empty());
  EXPECT_TRUE(Set::all().is_all());
  // The largest 64-bit value belongs to an open range, though no closed range can include it.
  EXPECT_TRUE(Set::all().contains(~std::uint64_t{0}));
  EXPECT_TRUE(Set::range(4, 4).is_empty());
  // Both sets have a boundary at 2; handled as one step it adds nothing, and the result starts at
  // 5.
  EXPECT_EQ(Set::from(2) - Set::range(2, 5), Set::from(5));
  EXPECT_EQ(Set::range(0, 4) | Set::range(4, 8), Set::range(0, 8));
  // An equal pair would be an empty range, so it is refused just like a decreasing one.
  EXPECT_FALSE(Set::from_boundaries(std::vector<std::uint64_t>{3, 3}));
  EXPECT_FALSE(Set::from_boundaries(std::vector<std::uint64_t>{5, 2}));
}

TEST(RangeSet, DebugFormListsTheRanges) {
  EXPECT_EQ(Set().debug(), "RangeSet{}");
  EXPECT_EQ(Set::all().debug(), "RangeSet{0..}");
  EXPECT_EQ(of({0, 4, 6}).debug(), "RangeSet{0..4, 6..}");
  EXPECT_EQ(of({1, 2}).debug(), "RangeSet{1..2}");
}

TEST(RangeSet, RunLengthsAlternateSkipAndTake) {
  struct Case {
    std::vector<std::uint64_t> lengths;
    Set want;
  } cases[] = {
      {{}, Set()},
      {{0, 4}, Set::range(0, 4)},
      {{2}, Set::from(2)},
      {{1, 0, 3}, Set::from(4)},
      {{0, 4, 0, 3}, Set::range(0, 7)},
      {{0, 8, 2, 2}, of({0, 8, 10, 12})},
      {{0, 4, 0}, Set::all()},
      // Sums past 2^64 - 1 are cut there instead of wrapping.
      {{~std::uint64_t{0}, 5}, Set()},
  };
  for (const auto& c : cases) {
    // In {1, 0, 3} the empty take adds nothing and the skips sum to 4, hence the open range from
    // 4.
    EXPECT_EQ(Set::from_run_lengths(c.lengths), c.want) << c.want.debug();
  }
  const Set s = of({0, 8, 10, 12});
  EXPECT_EQ(Set::from_run_lengths(s.run_lengths()), s);
  // Each length is the distance from the boundary before: 0, 8 - 0, 10 - 8 and 12 - 10.
  const Boundaries lengths = s.run_lengths();
  EXPECT_EQ(std::vector<std::uint64_t>(lengths.begin(), lengths.end()),
            (std::vector<std::uint64_t>{0, 8, 2, 2}));
}

TEST(RangeSet, BytesOfChunksWithinABlob) {
  EXPECT_EQ(byte_count_within(Set::all(), 2500), 2500u);
  // All but the first chunk: 2,500 - 1,024 = 1,476.
  EXPECT_EQ(byte_count_within(Set::from(1), 2500), 1476u);
  EXPECT_EQ(byte_count_within(Set::from(3), 2500), 0u);
  EXPECT_EQ(byte_count_within(Set::range(1, 2), 2500), 1024u);
  // Only chunk 2 has bytes left in the blob: 2,500 - 2,048 = 452.
  EXPECT_EQ(byte_count_within(Set::range(2, 9), 2500), 452u);
  // Multiplying this start by 1,024 would wrap, so it must be recognised as past the end
  // beforehand.
  EXPECT_EQ(byte_count_within(Set::from(~std::uint64_t{0} - 1), 2500), 0u);
  EXPECT_EQ(chunks_touched(ByteRanges::range(1000, 2500)), Set::range(0, 3));
  // Ends on exact chunk edges must not pull in a neighbouring chunk.
  EXPECT_EQ(chunks_touched(ByteRanges::range(1024, 2048)), Set::range(1, 2));
  EXPECT_EQ(chunks_touched(ByteRanges::from(3000)), Set::from(2));
}

TEST(SmallVec, KeepsTwoInPlaceThenMovesToTheHeap) {
  SmallVec<std::uint64_t, 2> v{1, 2};
  EXPECT_TRUE(v.is_inline());
  // The third element exceeds the two kept in place.
  v.push_back(3);
  EXPECT_FALSE(v.is_inline());
  SmallVec<std::uint64_t, 2> copy = v;
  SmallVec<std::uint64_t, 2> moved = std::move(v);
  // The copy was made before the move, so it must match what the move carried over.
  EXPECT_EQ(copy, moved);
  EXPECT_EQ(moved.size(), 3u);
  // Elements that own memory survive moves between the two places.
  SmallVec<std::vector<int>, 2> nested;
  for (int i = 0; i < 5; ++i) nested.push_back(std::vector<int>(100, i));
  auto other = std::move(nested);
  // Vector i holds 100 times the value i, so the last element of the last vector shows that its
  // contents came through.
  EXPECT_EQ(other[4][99], 4);
  other.truncate(1);
  EXPECT_EQ(other.size(), 1u);
}

}  // namespace
}  // namespace platform::bao
