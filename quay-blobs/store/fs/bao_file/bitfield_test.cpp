/*
 * Checks the bitfield rules on small hand-made sets: what counts as complete or validated, how
 * canonical form opens the end, which size a merge keeps, and how an update is graded. Expected
 * values are written as boundary lists, where an odd count means open-ended.
 */
#include "quay-blobs/store/fs/bao_file/bitfield.hpp"

#include <gtest/gtest.h>

namespace quay_blobs::store::fs::bao_file {
namespace {

// Does not go through `bitfield_from_ranges`, so a case can hold a closed set such as {1, 2} at
// 1025 bytes.
Bitfield bf(std::uint64_t size, std::vector<std::uint64_t> b) { return {size, protocol::ranges_from_boundaries(std::move(b))}; }

TEST(BitfieldRules, CompleteAndValidated) {
  struct Case {
    Bitfield b;
    bool complete, validated;
  };
  // 1025 bytes are two chunks: {1, 2} holds only the last, which validates the size without
  // completing. 3000 bytes are three, so {0, 2} lacks chunk 2 and is neither.
  const std::vector<Case> cases = {
      {bf(0, {0}), true, true},      {bf(0, {}), false, false},      {bf(0, {0, 1}), false, false},
      {bf(1024, {0}), true, true},   {bf(1025, {1, 2}), false, true}, {bf(1025, {0, 2}), true, true},
      {bf(3000, {0, 2}), false, false}, {bf(3000, {2}), false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bitfield_is_complete(c.b), c.complete) << protocol::bitfield_debug(c.b);
    EXPECT_EQ(bitfield_is_validated(c.b), c.validated) << protocol::bitfield_debug(c.b);
  }
}

TEST(BitfieldRules, CanonicalFormAndCombine) {
  // Chunk 2 is the last of 3000 bytes, so holding it opens the end; {0, 1} lacks it and stays
  // closed.
  EXPECT_EQ(bitfield_from_ranges(protocol::ranges_from_boundaries({2, 3}), 3000), bf(3000, {2}));
  EXPECT_EQ(bitfield_from_ranges(protocol::ranges_from_boundaries({0, 1, 2, 3}), 3000), bf(3000, {0, 1, 2}));
  EXPECT_EQ(bitfield_from_ranges(protocol::ranges_from_boundaries({0, 3}), 3000), bf(3000, {0}));
  EXPECT_EQ(bitfield_from_ranges(protocol::ranges_from_boundaries({0, 1}), 3000), bf(3000, {0, 1}));
  // Sizes follow the set that reaches further.
  EXPECT_EQ(range_set_combine(bf(5000, {0, 1}), bf(9000, {3, 4})).size, 9000u);
  EXPECT_EQ(range_set_combine(bf(5000, {0, 1}), bf(9000, {0, 1})).size, 9000u);
  EXPECT_EQ(range_set_combine(bf(5000, {4}), bf(9000, {0, 2})).size, 5000u);
  EXPECT_EQ(range_set_combine(bf(5000, {4}), bf(9000, {8})).size, 9000u);
}

TEST(BitfieldRules, UpdatesReportWhatChanged) {
  Bitfield b = bf(10240, {0, 1});  // 10 chunks, last is 9
  EXPECT_TRUE(std::holds_alternative<update_result::NoOp>(bitfield_state(b, bf(10240, {0, 1}))));
  EXPECT_EQ(b, bf(10240, {0, 1}));
  auto brought_last = bitfield_state(b, bf(10240, {9, 10}));
  ASSERT_TRUE(std::holds_alternative<update_result::MajorChange>(brought_last));
  EXPECT_EQ(std::get<update_result::MajorChange>(brought_last).new_state, (BitfieldState{false, 10240}));
  EXPECT_EQ(b, bf(10240, {0, 1, 9}));
  // Chunk 4 is new, but neither completeness nor the validated size moves, so the change is minor.
  EXPECT_TRUE(std::holds_alternative<update_result::MinorChange>(bitfield_state(b, bf(10240, {4, 5}))));
  // Overlaps chunk 4, already held, and closes both gaps, so the union shrinks to the single
  // boundary 0.
  auto completed = bitfield_state(b, bf(10240, {1, 9}));
  ASSERT_TRUE(std::holds_alternative<update_result::MajorChange>(completed));
  EXPECT_EQ(bitfield_update_new_state(completed), (BitfieldState{true, 10240}));
  EXPECT_EQ(b, bf(10240, {0}));
}

}  // namespace
}  // namespace quay_blobs::store::fs::bao_file
