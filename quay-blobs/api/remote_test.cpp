/*
 * Checks the two judgements on hand-built LocalInfo values, with no store running. One table pairs
 * roots, children and requests with the expected completeness; the other test adds up held bytes.
 * Requests are written as entries that hold from their index until the next entry, so {0, all}
 * alone asks for the root and every child, and a following {1, {}} narrows it to the root.
 */
#include "quay-blobs/api/remote.hpp"

#include <gtest/gtest.h>

#include "quay-blobs/api/testing/fake_store.hpp"

namespace quay_blobs::api {
namespace {

using protocol::ChunkRanges;
using protocol::ChunkRangesSeq;
using testing::hash_of;

// The result is dereferenced unchecked, so the entries must form a valid sequence.
ChunkRangesSeq seq(std::initializer_list<ChunkRangesSeq::Entry> entries) {
  return *ChunkRangesSeq::from_entries(ChunkRangesSeq::Entries(entries));
}

LocalInfo info(Bitfield root, ChunkRangesSeq ranges) {
  return LocalInfo{std::move(root), std::nullopt, std::make_shared<const GetRequest>(GetRequest{hash_of(0), std::move(ranges)})};
}

// A root of `n` children, each child with the given bitfield (nullopt: not
// known locally).
LocalInfo hash_seq_info(Bitfield root, std::vector<std::optional<Bitfield>> kids, ChunkRangesSeq ranges) {
  LocalInfo i = info(std::move(root), std::move(ranges));
  i.children.emplace();
  for (std::size_t c = 0; c < kids.size(); ++c) {
    // The index stays out of hash_seq, and later children keep their own positions.
    if (!kids[c]) continue;
    // Seed c + 1 keeps the children's hashes apart from the root's, which uses seed 0.
    const auto h = hash_of(static_cast<std::uint8_t>(c + 1));
    i.children->hash_seq[c] = h;
    i.children->bitfields[h] = *kids[c];
  }
  return i;
}

TEST(LocalAvailability, Completeness) {
  // Room for exactly three 32-byte hashes, so child 3 lies past the end.
  const Bitfield full96 = Bitfield::complete(96);
  const Bitfield done = Bitfield::complete(5000);
  const Bitfield nothing{5000, ChunkRanges{}};
  // 3000 bytes span chunks 0 to 2; without chunk 2 the size counts as unverified.
  const Bitfield missing_last{3000, ChunkRanges::range(0, 2)};
  struct Case {
    const char* what;
    LocalInfo info;
    bool complete;
  };
  const std::vector<Case> cases = {
      {"no entries", info(Bitfield{0, ChunkRanges{}}, ChunkRangesSeq()), true},
      {"root wanted and held", info(done, seq({{0, ChunkRanges::all()}, {1, ChunkRanges{}}})), true},
      {"root chunk missing", info(missing_last, seq({{0, ChunkRanges::all()}, {1, ChunkRanges{}}})), false},
      {"held part of a partial root", info(missing_last, seq({{0, ChunkRanges::range(0, 2)}, {1, {}}})), true},
      {"three children all held", hash_seq_info(full96, {done, done, done}, seq({{0, ChunkRanges::all()}})), true},
      {"one child empty", hash_seq_info(full96, {done, done, nothing}, seq({{0, ChunkRanges::all()}})), false},
      {"child not known", hash_seq_info(full96, {done, std::nullopt, done}, seq({{0, ChunkRanges::all()}})), false},
      {"children only, root length unknown",
       hash_seq_info(Bitfield{3000, ChunkRanges::range(0, 1)}, {}, seq({{1, ChunkRanges::all()}})), false},
      {"children only, root of size 0", hash_seq_info(Bitfield::complete(0), {}, seq({{1, ChunkRanges::all()}})),
       true},
      {"children only, root chunks not checked",
       hash_seq_info(Bitfield{96, ChunkRanges::from(0)}, {done, done, done}, seq({{1, ChunkRanges::all()}})), true},
      {"a finite request inside the known children",
       hash_seq_info(Bitfield{64000, ChunkRanges::range(0, 1)}, {done}, seq({{1, ChunkRanges::all()}, {2, {}}})),
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(local_info_is_complete(c.info), c.complete) << c.what;
}

TEST(LocalAvailability, BytesPresent) {
  const Bitfield blob = Bitfield::complete(2500);
  EXPECT_EQ(local_info_local_bytes(info(blob, ChunkRangesSeq())), 0u);
  EXPECT_EQ(local_info_local_bytes(info(blob, seq({{0, ChunkRanges::all()}}))), 2500u);
  // 2500 bytes less the first 1024-byte chunk.
  EXPECT_EQ(local_info_local_bytes(info(blob, seq({{0, ChunkRanges::from(1)}}))), 1476u);
  // The last chunk is 2, so a range from 3 holds no byte.
  EXPECT_EQ(local_info_local_bytes(info(blob, seq({{0, ChunkRanges::from(3)}}))), 0u);
  // Children: what each known child holds of its wanted ranges, within its
  // own size; unknown children count nothing.
  const Bitfield half{4096, ChunkRanges::range(0, 2)};
  auto kids = hash_seq_info(Bitfield::complete(128), {blob, std::nullopt, half, blob},
                            seq({{0, ChunkRanges::all()}, {3, ChunkRanges::from(1)}, {4, {}}}));
  // Root 128; child 0 whole, 2500; child 1 unknown; child 2 asked from chunk 1 and holding chunks
  // 0 and 1, so 1024; child 3 not asked for.
  EXPECT_EQ(local_info_local_bytes(kids), 128u + 2500u + 1024u);
}

}  // namespace
}  // namespace quay_blobs::api
