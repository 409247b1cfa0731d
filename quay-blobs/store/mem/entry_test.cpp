/*
 * Checks the in-memory blob entry from the bottom up: first the sparse buffer that takes writes in
 * any order, then the step that feeds parents and leaves into an entry, then exact reads of its
 * data and outboard. Entries start out from entry_shared_state_new and are moved on by
 * mem_apply_bao_item. The tests then look at the storage variant, the bitfield snapshot or the
 * readers to see what came of it. Items are cut from pattern_bytes data by small helpers, so the
 * expected bytes can be computed again instead of being stored.
 */
#include "quay-blobs/store/mem/entry.hpp"

#include <gtest/gtest.h>

#include "platform/bao/outboard.hpp"
#include "platform/bao/tree.hpp"
#include "quay-blobs/store/mem/tasks.hpp"
#include "quay-blobs/store/testing/store_testing.hpp"

namespace quay_blobs::store::mem {
namespace {

using store::testing::pattern_bytes;

std::vector<std::uint8_t> bytes(std::initializer_list<int> v) { return {v.begin(), v.end()}; }

std::vector<std::uint8_t> read_all(const SparseMemFile& f) {
  std::vector<std::uint8_t> out(f.len());
  EXPECT_TRUE(f.read_exact_at(0, out));
  return out;
}

TEST(SparseMemFile, WritesInAnyOrderReadBackWithZeroGaps) {
  struct Write {
    std::uint64_t offset;
    std::vector<std::uint8_t> data;
  };
  struct Case {
    std::vector<Write> writes;
    std::vector<std::uint8_t> contents;
    std::vector<std::uint64_t> written;  // boundaries
  } cases[] = {
      {{{0, bytes({1, 2})}, {2, bytes({3})}}, bytes({1, 2, 3}), {0, 3}},
      {{{3, bytes({4})}, {0, bytes({1})}}, bytes({1, 0, 0, 4}), {0, 1, 3, 4}},
      // A write that bridges two runs joins them; later bytes win.
      {{{0, bytes({1})}, {4, bytes({5})}, {1, bytes({9, 9, 9, 9})}}, bytes({1, 9, 9, 9, 9}), {0, 5}},
      {{{2, bytes({7, 7})}, {0, bytes({1, 2, 3})}}, bytes({1, 2, 3, 7}), {0, 4}},
      {{{1, bytes({})}}, {}, {}},
  };
  for (const auto& c : cases) {
    SparseMemFile f;
    for (const auto& w : c.writes) ASSERT_TRUE(f.write_at(w.offset, w.data));
    EXPECT_EQ(read_all(f), c.contents);
    const ByteRanges written = f.written();
    EXPECT_EQ(std::vector<std::uint64_t>(written.boundaries().begin(), written.boundaries().end()), c.written);
    auto whole = sparse_mem_file_into_bytes(std::move(f));
    // Boundaries come in start and end pairs, so one run makes two numbers. {0, 3} and the empty
    // list count as gapless, while {0, 1, 3, 4} has a hole from 1 to 3 and must be refused.
    const bool gapless = c.written.size() <= 2 && (c.written.empty() || c.written[0] == 0);
    EXPECT_EQ(whole.has_value(), gapless);
    if (!whole) {
      EXPECT_EQ(whole.error().message(), "SparseMemFile has gaps");
    }
  }
}

TEST(SparseMemFile, HoldsOnlyWhatWasWrittenAndRefusesOverflow) {
  SparseMemFile f;
  const std::uint64_t far = std::uint64_t{1} << 50;
  ASSERT_TRUE(f.write_at(far, pattern_bytes(1024).span()));
  EXPECT_EQ(f.len(), far + 1024);
  EXPECT_EQ(f.held_bytes(), 1024u);
  std::vector<std::uint8_t> out(8, 0xff);
  // The eight bytes straddle the start of the run: four lie in the gap and must be overwritten
  // with zero although the buffer held 0xff, and index 4 is the first byte written.
  ASSERT_TRUE(f.read_exact_at(far - 4, out));
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[4], pattern_bytes(1024).span()[0]);
  std::vector<std::uint8_t> past(2);
  // The length is far + 1024, so the first of these two bytes exists and the second does not; a
  // partly covered read has to fail as a whole.
  auto r = f.read_exact_at(far + 1023, past);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to fill whole buffer");
  // The offset is 2^64 - 2, so two more bytes would end at 2^64, one more than 64 bits can hold.
  // The unchanged held_bytes below shows that nothing was stored.
  auto over = f.write_at(~std::uint64_t{0} - 1, bytes({1, 2}));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), platform::error::IoErrorKind::InvalidInput);
  EXPECT_EQ(f.held_bytes(), 1024u);
}

// Takes the two 32-byte hashes that begin at byte `at`, so the outboard needs at least at + 64
// bytes; the second stored pair is at 64, not at 1.
protocol::BaoImportItem parent(std::uint64_t node, const std::vector<std::uint8_t>& outboard, std::size_t at) {
  protocol::bao_import::Parent p;
  p.node = node;
  std::array<std::uint8_t, 32> l, r;
  std::copy_n(outboard.begin() + static_cast<std::ptrdiff_t>(at), 32, l.begin());
  std::copy_n(outboard.begin() + static_cast<std::ptrdiff_t>(at + 32), 32, r.begin());
  p.left = Hash(l);
  p.right = Hash(r);
  return p;
}

// The offset serves both as the place in the blob and as the index into `data`, so `data` must be
// the whole blob.
protocol::BaoImportItem leaf(const Bytes& data, std::uint64_t offset, std::size_t len) {
  return protocol::bao_import::Leaf{offset, data.slice(static_cast<std::size_t>(offset), len)};
}

std::vector<std::uint8_t> outboard_bytes(const MemEntry& e, std::size_t len) {
  EntryOutboardReader r(e);
  std::vector<std::uint8_t> out(len);
  EXPECT_TRUE(platform::bao::read_exact_at(r, 0, out));
  return out;
}

TEST(BaoImportItems, StoredParentsLandAtTheirPreOrderPlace) {
  // Three chunk groups: parents 31 (root) and 15 are stored, 47 is not a
  // parent of this tree.
  const Bytes data = pattern_bytes(49152);
  const auto ob = platform::bao::compute_outboard(data.span());
  // 49152 / 16384 gives three chunk groups, which need two parents of 64 bytes each.
  ASSERT_EQ(ob.data.size(), 128u);
  MemEntry e = entry_shared_state_new(Hash(ob.root));
  ASSERT_TRUE(mem_apply_bao_item(e, 49152, parent(31, ob.data, 0)));
  ASSERT_TRUE(mem_apply_bao_item(e, 49152, parent(15, ob.data, 64)));
  ASSERT_TRUE(mem_apply_bao_item(e, 49152, parent(47, ob.data, 0)));
  EXPECT_EQ(outboard_bytes(e, 128), ob.data);
  // Parents change nothing an observer sees.
  EXPECT_EQ(entry_bitfield_snapshot(e), (Bitfield{0, {}}));
  // No separate finishing call follows: the leaf that fills the last gap must itself turn the
  // storage into its complete form.
  for (std::uint64_t off = 0; off < 49152; off += 16384) ASSERT_TRUE(mem_apply_bao_item(e, 49152, leaf(data, off, 16384)));
  auto view = e->storage.borrow();
  ASSERT_TRUE(std::holds_alternative<CompleteMemStorage>(*view));
  EXPECT_EQ(std::get<CompleteMemStorage>(*view).data, data);
  EXPECT_EQ(std::get<CompleteMemStorage>(*view).outboard, Bytes(ob.data));
}

TEST(BaoImportItems, OneGroupBlobIgnoresInnerParentsAndCompletesWithItsLeaf) {
  const Bytes data = pattern_bytes(16384);
  MemEntry e = entry_shared_state_new(Hash::of(data.span()));
  const std::vector<std::uint8_t> zeros(64);
  // The blob is a single 16 KiB group, so these nodes lie inside it and their pairs have no place
  // in the outboard. They must be accepted without an error and leave no trace.
  for (const std::uint64_t node : {7u, 3u, 11u}) ASSERT_TRUE(mem_apply_bao_item(e, 16384, parent(node, zeros, 0)));
  ASSERT_TRUE(mem_apply_bao_item(e, 16384, leaf(data, 0, 16384)));
  auto view = e->storage.borrow();
  ASSERT_TRUE(std::holds_alternative<CompleteMemStorage>(*view));
  EXPECT_TRUE(std::get<CompleteMemStorage>(*view).outboard.empty());
}

TEST(BaoImportItems, HugeAnnouncedSizeAllocatesOnlyWhatArrives) {
  const std::uint64_t size = std::uint64_t{1} << 50;
  MemEntry e = entry_shared_state_new(Hash::of(pattern_bytes(1).span()));
  const Bytes piece = pattern_bytes(1024);
  const std::uint64_t offset = size - 1024;
  ASSERT_TRUE(mem_apply_bao_item(e, size, protocol::bao_import::Leaf{offset, piece}));
  const std::uint64_t last = offset / 1024;
  // The offset 2^50 - 1024 divided by 1024 is chunk 2^40 - 1. The expected range starts there and
  // has no upper end, which is how the snapshot shows that the last chunk is held.
  EXPECT_EQ(entry_bitfield_snapshot(e), (Bitfield{size, ChunkRanges::from(last)}));
  auto view = e->storage.borrow();
  const auto& p = std::get<PartialMemStorage>(*view);
  EXPECT_EQ(p.data.held_bytes(), 1024u);
  EXPECT_EQ(p.data.len(), size);
}

TEST(BaoImportItems, LeafPastTheLargestOffsetIsRefusedUnwritten) {
  MemEntry e = entry_shared_state_new(Hash::of(pattern_bytes(2).span()));
  // The offset is 2^64 - 11, so 100 bytes from there would wrap round.
  auto r = mem_apply_bao_item(e, 4096, protocol::bao_import::Leaf{~std::uint64_t{0} - 10, pattern_bytes(100)});
  EXPECT_FALSE(r);
  EXPECT_EQ(entry_bitfield_snapshot(e), (Bitfield{0, {}}));
}

TEST(EntryReads, ExactReadsOfCompleteAndPartialData) {
  const Bytes data = pattern_bytes(3000);
  MemEntry complete = entry_shared_state_new(Hash::of(data.span()));
  // Puts the complete state in place directly, so the read tests do not depend on the import
  // steps.
  complete->storage.send_replace(CompleteMemStorage{data, Bytes()});
  auto got = entry_data_read_at(complete, 1000, 2000);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, data.slice(1000, 2000));
  // 1000 + 2001 is one byte past the 3000 held. The zero-length read at 5000 below still succeeds,
  // since it asks for no byte at all.
  auto short_read = entry_data_read_at(complete, 1000, 2001);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().message(), "failed to fill whole buffer");
  EXPECT_TRUE(entry_data_read_at(complete, 5000, 0));

  MemEntry partial = entry_shared_state_new(Hash::of(data.span()));
  ASSERT_TRUE(mem_apply_bao_item(partial, 3000, leaf(data, 2048, 952)));
  // Bytes 2040 to 2047 were not written and come back as zeros, and index 8 is byte 2048 of the
  // blob. The read does not report the gap, so a caller that cares must check the bitfield first.
  auto gap = entry_data_read_at(partial, 2040, 16);
  ASSERT_TRUE(gap);
  EXPECT_EQ(gap->span()[0], 0);
  EXPECT_EQ(gap->span()[8], data.span()[2048]);
  EntryOutboardReader ob(partial);
  std::array<std::uint8_t, 64> pair;
  auto none = ob.read_at(0, pair);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "short read");
}

}  // namespace
}  // namespace quay_blobs::store::mem
