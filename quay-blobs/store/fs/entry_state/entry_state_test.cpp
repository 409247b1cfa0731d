/*
 * Pins down the entry state's byte form, merge rules, loaded-to-stored split and log text against
 * fixed expected values. The encoding cases go both ways, from state to exact bytes and back to an
 * equal state, so a change to an index or an integer form breaks them even if encoder and decoder
 * still agree with each other. Malformed input is tested apart from lenient input, because the
 * decoder accepts some byte sequences the encoder does not produce. The merge cases work on stored
 * states, whose inline locations are empty, and are not symmetric: swapping old and next can
 * change the result. The tests share no state beyond two small helpers.
 */
#include "quay-blobs/store/fs/entry_state/entry_state.hpp"

#include <gtest/gtest.h>

namespace quay_blobs::store::fs::entry_state {
namespace {

using Bytes8 = std::vector<std::uint8_t>;

// Copies the bytes out, since the span views the local `e` and would dangle after the return. The
// expectation does not stop the function, so call this just with states that can be encoded.
Bytes8 encode(const EntryState& s) {
  auto e = entry_state_to_bytes(s);
  EXPECT_TRUE(e);
  auto sp = e->span();
  return Bytes8(sp.begin(), sp.end());
}

EntryState owned(std::uint64_t n) { return Complete{data_location::Owned{n}, outboard_location::Owned{}}; }

TEST(EntryStateEncoding, MatchesTheStoredBytesAndReadsThemBack) {
  struct Case {
    EntryState state;
    Bytes8 bytes;
  };
  // The first bytes select the variants, then the fields follow. For `owned(1000)`: 0x00 is
  // Complete, 0x01 is Owned, 1000 = 7 * 128 + 104 gives 0xE8 0x07 (low seven bits first, high bit
  // meaning more follows), and 0x01 is the Owned outboard. `Partial{}` and `Partial{0}` must
  // differ: no size is flag 0, a size of zero is flag 1 and then 0.
  const std::vector<Case> cases = {
      {owned(1000), {0x00, 0x01, 0xE8, 0x07, 0x01}},
      {Complete{data_location::Inline{}, outboard_location::NotNeeded{}}, {0x00, 0x00, 0x02}},
      {Partial{}, {0x01, 0x00}},
      {Partial{0}, {0x01, 0x01, 0x00}},
      {Partial{16384}, {0x01, 0x01, 0x80, 0x80, 0x01}},
      {Complete{data_location::External{{"a"}, 5}, outboard_location::NotNeeded{}},
       {0x00, 0x02, 0x01, 0x01, 0x61, 0x05, 0x02}},
      {Complete{data_location::External{{}, 9}, outboard_location::Inline{}}, {0x00, 0x02, 0x00, 0x09, 0x00}},
      {Partial{std::uint64_t{1} << 63},
       {0x01, 0x01, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.state), c.bytes) << entry_state_debug(c.state);
    // Decodes the expected bytes rather than the encoder's output, so the two directions are
    // checked independently.
    auto back = entry_state_from_bytes(c.bytes);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.state);
  }
}

TEST(EntryStateEncoding, DecodesLenientFormsAndRefusesMalformedOnes) {
  // Trailing bytes are ignored; a long index form reads like the short one.
  EXPECT_EQ(*entry_state_from_bytes(Bytes8{0x00, 0x01, 0xE8, 0x07, 0x01, 0xAA, 0xBB}), owned(1000));
  // 0x80 0x00 is zero spelled in two bytes; it stands here for both the Complete and the Inline
  // index.
  EXPECT_EQ(*entry_state_from_bytes(Bytes8{0x80, 0x00, 0x80, 0x00, 0x02}),
            (EntryState{Complete{data_location::Inline{}, outboard_location::NotNeeded{}}}));
  // Covers empty input, indexes past the last variant, a flag that is neither 0 nor 1, and fields
  // cut off. The tenth byte 0x02 would set bit 64 of a size. 0x80 0x80 0x80 0x80 0x10 is an index
  // of 2^32, whose low 32 bits are zero, so it must not be narrowed before the range check.
  const std::vector<Bytes8> malformed = {
      {},
      {0x02},
      {0x00, 0x03, 0x01},
      {0x00, 0x00, 0x03},
      {0x01, 0x02},
      {0x01, 0x01},
      {0x00, 0x01},
      {0x01, 0x01, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02},
      {0x80, 0x80, 0x80, 0x80, 0x10},
      {0x00, 0x02, 0x01, 0x02, 0xC3, 0x28, 0x05, 0x02},  // not UTF-8
      {0x00, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x01},  // a huge count, few bytes
  };
  for (const auto& m : malformed) EXPECT_FALSE(entry_state_from_bytes(m)) << m.size();
}

TEST(EntryStateEncoding, StaysInPlaceUnlessPathsAreLongAndRefusesNonUtf8Paths) {
  // 2^30 takes five varint bytes, so the whole state is 8 bytes, far below the 128 in place.
  EXPECT_FALSE(entry_state_to_bytes(owned(1 << 30))->on_heap());
  // The path alone outgrows the 128 bytes. Decoding the result also shows that the bytes written
  // before the move to the heap are still at its front.
  const EntryState long_path = Complete{data_location::External{{std::string(200, 'p')}, 1}, outboard_location::Owned{}};
  auto e = entry_state_to_bytes(long_path);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->on_heap());
  EXPECT_EQ(*entry_state_from_bytes(e->span()), long_path);
  // The byte 0xff occurs nowhere in valid UTF-8.
  const EntryState bad = Complete{data_location::External{{std::string("\xff")}, 1}, outboard_location::Owned{}};
  EXPECT_FALSE(entry_state_to_bytes(bad));
}

TEST(EntryStateMerge, FollowsTheMergeTable) {
  const Bytes data = Bytes::copy_of(std::string_view("dd"));
  const Bytes outb = Bytes::copy_of(std::string_view("oo"));
  struct Case {
    EntryState old, next, want;
  };
  const EntryState inline_both = Complete{data_location::Inline{}, outboard_location::Inline{}};
  // A known partial size survives a merge with an unknown one, and complete beats partial in
  // either order, whatever the sizes. Between complete states, Owned data beats Inline and Inline
  // beats External in either order, while the outboard stays that of `old`. Two Owned sizes may
  // differ and the newer wins; External lists are joined, sorted and freed of duplicates.
  const std::vector<Case> cases = {
      {Partial{}, Partial{7}, Partial{7}},
      {Partial{7}, Partial{}, Partial{7}},
      {Partial{7}, Partial{7}, Partial{7}},
      {Partial{7}, owned(10), owned(10)},
      {owned(10), Partial{3}, owned(10)},
      {owned(10), inline_both, owned(10)},
      {inline_both, owned(10), Complete{data_location::Owned{10}, outboard_location::Inline{}}},
      {owned(10), owned(12), owned(12)},
      {Complete{data_location::External{{"x"}, 4}, outboard_location::NotNeeded{}}, inline_both,
       Complete{data_location::Inline{}, outboard_location::NotNeeded{}}},
      {inline_both, Complete{data_location::External{{"x"}, 4}, outboard_location::Owned{}}, inline_both},
      {Complete{data_location::External{{"b", "a"}, 5}, outboard_location::Owned{}},
       Complete{data_location::External{{"a", "c"}, 5}, outboard_location::NotNeeded{}},
       Complete{data_location::External{{"a", "b", "c"}, 5}, outboard_location::Owned{}}},
  };
  for (const auto& c : cases) {
    auto got = entry_state_union(c.old, c.next);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want) << entry_state_debug(c.old) << " + " << entry_state_debug(c.next);
  }
  // Both messages name the old size first. Unlike Owned sizes, two External sizes must agree.
  auto partial_conflict = entry_state_union(Partial{7}, Partial{8});
  ASSERT_FALSE(partial_conflict);
  EXPECT_EQ(partial_conflict.error().message(), "inconsistent database state: validated size mismatch 7 8");
  auto complete_conflict = entry_state_union(Complete{data_location::External{{"a"}, 5}, outboard_location::Owned{}},
                                             Complete{data_location::External{{"a"}, 6}, outboard_location::Owned{}});
  ASSERT_FALSE(complete_conflict);
  EXPECT_EQ(complete_conflict.error().message(), "inconsistent database state: complete size mismatch 5 6");
}

TEST(EntryState, SplitsLoadedStatesAndPrintsTheirTextForm) {
  const Bytes data = Bytes::copy_of(std::string_view("hello"));
  const Bytes outb = Bytes(std::vector<std::uint8_t>(64, 7));
  const EntryState loaded = Complete{data_location::Inline{data}, outboard_location::Inline{outb}};
  const SplitState split = entry_state_split(loaded);
  EXPECT_EQ(split.stored, (EntryState{Complete{data_location::Inline{}, outboard_location::Inline{}}}));
  EXPECT_EQ(split.inline_data, data);
  EXPECT_EQ(split.inline_outboard, outb);
  EXPECT_FALSE(entry_state_split(Partial{3}).inline_data);

  // The address differs from run to run, so just the text around it is compared.
  const std::string text = entry_state_debug(loaded);
  EXPECT_TRUE(text.starts_with("Complete { data: Inline(5, addr=")) << text;
  EXPECT_TRUE(text.ends_with("), outboard: Inline(64) }")) << text;
  EXPECT_EQ(entry_state_debug(owned(1000)), "Complete { data: Owned(1000), outboard: Owned }");
  EXPECT_EQ(entry_state_debug(Complete{data_location::External{{"/a b", "c\"d"}, 5}, outboard_location::NotNeeded{}}),
            "Complete { data: External([\"/a b\", \"c\\\"d\"], 5), outboard: NotNeeded }");
  EXPECT_EQ(entry_state_debug(Partial{}), "Partial { size: None }");
  EXPECT_EQ(entry_state_debug(Partial{7}), "Partial { size: Some(7) }");
  // Two separate buffers with equal content: the fingerprint must depend on the bytes, not on
  // where they lie.
  EXPECT_EQ(path_emoji_fingerprint(std::vector<std::uint8_t>{1, 2}), path_emoji_fingerprint(std::vector<std::uint8_t>{1, 2}));
}

}  // namespace
}  // namespace quay_blobs::store::fs::entry_state
