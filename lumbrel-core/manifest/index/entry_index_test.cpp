/*
 * Checks lookups in a five-entry manifest with repeated hashes and in one of 20,000 random hashes.
 * Both tests build their entries with index_test_manifest, which keeps the order of the hash list,
 * so an expected entry number is simply a position in that list.
 */
#include "lumbrel-core/manifest/index/entry_index.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace lumbrel_core::manifest {
namespace {

using Bytes32 = std::array<std::uint8_t, 32>;

Bytes32 index_test_hash(std::uint8_t last, std::uint8_t first = 0) {
  Bytes32 h{};
  h[0] = first;
  h[31] = last;
  return h;
}

std::shared_ptr<const Manifest> index_test_manifest(const std::vector<Bytes32>& hashes) {
  Manifest m;
  for (std::size_t i = 0; i < hashes.size(); ++i) m.entries.push_back({"f" + std::to_string(i), i, 0, hashes[i]});
  return std::make_shared<const Manifest>(std::move(m));
}

TEST(EntryIndex, FindsTheFirstEntryOfEachHash) {
  // a and b differ only in the last byte, b and c only in the first, so a comparison or mixing
  // that skipped either end would confuse them.
  const Bytes32 a = index_test_hash(1), b = index_test_hash(2), c = index_test_hash(2, 1), gone = index_test_hash(3);
  const auto m = index_test_manifest({a, b, a, c, b});
  const struct {
    std::size_t count;
    Bytes32 hash;
    std::optional<std::uint32_t> entry;
  } cases[] = {
      {5, a, 0}, {5, b, 1}, {5, c, 3}, {5, gone, std::nullopt},
      // Only the first `count` entries are indexed.
      {3, c, std::nullopt}, {3, b, 1}, {0, a, std::nullopt}, {99, c, 3},
  };
  for (const auto& t : cases) {
    const EntryIndex index(m, t.count);
    EXPECT_EQ(index.find(t.hash), t.entry) << t.count << " entries, hash ending " << int(t.hash[31]);
  }
  // Five entries, but a and b each occur twice, which leaves three distinct hashes.
  EXPECT_EQ(EntryIndex(m).size(), 3u);
  EXPECT_TRUE(EntryIndex().empty());
  EXPECT_FALSE(EntryIndex().contains(a));
  EXPECT_FALSE(EntryIndex(nullptr).contains(a));
}

TEST(EntryIndex, ALargeManifestIsIndexedWhole) {
  std::mt19937_64 rnd(7);
  std::vector<Bytes32> hashes(20'000);
  for (auto& h : hashes) {
    for (auto& byte : h) byte = static_cast<std::uint8_t>(rnd());
  }
  hashes[19'999] = hashes[5];  // a second file of the same bytes
  const EntryIndex index(index_test_manifest(hashes));
  // Entry 19,999 repeats entry 5 and takes no slot of its own, hence one less than the 20,000
  // entries.
  EXPECT_EQ(index.size(), 19'999u);
  for (std::uint32_t i = 0; i < 19'999; ++i) ASSERT_EQ(index.find(hashes[i]), i);
  EXPECT_EQ(index.find(hashes[19'999]), 5u);
  Bytes32 other = hashes[9];
  // A single flipped bit in a middle byte must miss, even if the walk starts at an occupied slot.
  other[17] ^= 1;
  EXPECT_FALSE(index.contains(other));
}

}  // namespace
}  // namespace lumbrel_core::manifest
