/*
 * Checks the subtraction in local_info_missing alone: each case hands it a hand-built LocalInfo
 * and compares the resulting request with an expected run-length sequence. No store is asked, so a
 * case must itself keep the rule that every child hash has a bitfield.
 */
#include "quay-blobs/get/local_info.hpp"

#include <gtest/gtest.h>

#include "quay-blobs/api/testing/fake_store.hpp"
#include "quay-blobs/get/request.hpp"

namespace quay_blobs::get::local_info_test {
namespace {

using protocol::Bitfield;
using protocol::ChunkRanges;
using protocol::ChunkRangesSeq;

ChunkRangesSeq seq(std::initializer_list<ChunkRangesSeq::Entry> entries) {
  ChunkRangesSeq::Entries e;
  for (const auto& x : entries) e.push_back(x);
  return *ChunkRangesSeq::from_entries(std::move(e));
}

// A distinct hash for each number; the root uses 100, clear of the children's 0 to 31.
protocol::Hash child(std::uint8_t i) { return api::testing::hash_of(i); }

TEST(LocalInfoMissing, AsksOnlyForWhatIsAbsent) {
  const protocol::Hash root = child(100);
  struct Case {
    std::string name;
    LocalInfo info;
    ChunkRangesSeq expected;
  };
  auto request = [&](protocol::BlobFormat f) {
    return std::make_shared<const GetRequest>(request_for_content({root, f}));
  };
  // Five children, 1 and 3 complete, the root complete.
  api::LocalChildren five;
  for (std::uint8_t i = 0; i < 5; ++i) {
    five.hash_seq[i] = child(i);
    // Children 1 and 3 sit at positions 2 and 4, which is where the expected sequence has its
    // empty entries.
    five.bitfields[child(i)] = (i == 1 || i == 3) ? Bitfield::complete(3000) : Bitfield{0, {}};
  }
  // A root of 62 hashes of which only the first chunk (32 hashes) is here, none of them held.
  api::LocalChildren first32;
  // 32 hashes of 32 bytes fill exactly the one chunk of 1,024 bytes that is held.
  for (std::uint8_t i = 0; i < 32; ++i) {
    first32.hash_seq[i] = child(i);
    first32.bitfields[child(i)] = Bitfield{0, {}};
  }
  // In the unproven case the root has 1,984 bytes, two chunks with only the first held. Positions
  // 1 to 32 are wanted whole and the tail from 33 on is too, so one open entry at 1 covers them
  // all. The empty root has room for no child and lacks nothing itself, which gives an empty
  // sequence.
  const std::vector<Case> cases{
      {"a raw blob half present",
       LocalInfo{Bitfield{100'000, ChunkRanges::range(0, 48)}, std::nullopt, request(protocol::BlobFormat::Raw)},
       seq({{0, ChunkRanges::from(48)}, {1, {}}})},
      {"a raw blob absent", LocalInfo{Bitfield{0, {}}, std::nullopt, request(protocol::BlobFormat::Raw)},
       seq({{0, ChunkRanges::all()}, {1, {}}})},
      {"a sequence with two of five children", LocalInfo{Bitfield::complete(160), five, request(protocol::BlobFormat::HashSeq)},
       seq({{1, ChunkRanges::all()}, {2, {}}, {3, ChunkRanges::all()}, {4, {}}, {5, ChunkRanges::all()}, {6, {}}})},
      {"a root whose size is unproven keeps the open end",
       LocalInfo{Bitfield{62 * 32, ChunkRanges::range(0, 1)}, first32, request(protocol::BlobFormat::HashSeq)},
       seq({{0, ChunkRanges::from(1)}, {1, ChunkRanges::all()}})},
      {"a root known to be empty", LocalInfo{Bitfield::complete(0), api::LocalChildren{}, request(protocol::BlobFormat::HashSeq)},
       ChunkRangesSeq()},
  };
  for (const Case& c : cases) {
    const GetRequest missing = local_info_missing(c.info);
    EXPECT_EQ(missing.hash, root) << c.name;
    EXPECT_EQ(missing.ranges, c.expected) << c.name << ": " << missing.ranges.debug();
  }
}

}  // namespace
}  // namespace quay_blobs::get::local_info_test
