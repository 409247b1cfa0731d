/*
 * Checks listing_folder_totals on small manifests built by of: which keys appear, which kinds
 * count, saturation and unequal lengths.
 */
#include "lumbrel-core/manifest/totals/totals.hpp"

#include <gtest/gtest.h>

namespace lumbrel_core::manifest {
namespace {

Manifest of(std::vector<std::pair<std::string, std::uint64_t>> files) {
  Manifest m;
  for (auto& [p, s] : files) m.entries.push_back(ManifestEntry{p, s, 0, {}});
  return m;
}

using Totals = std::map<std::string, std::uint64_t>;

TEST(FolderTotals, KeysAndSums) {
  const Manifest m = of({{"a/b/c.txt", 5}, {"a/b/d.txt", 7}, {"a/c.txt", 3}, {"skip/x", 9}, {"x.txt", 1}});
  const std::vector<std::uint32_t> plan = {0, 1, 0, 2, 0};
  // "a" is 5 + 7 + 3 = 15 and "a/b" is 5 + 7 = 12; "skip/x" has kind 2 and leaves no key.
  EXPECT_EQ(listing_folder_totals(plan, m), (Totals{{"a", 15}, {"a/b", 12}, {"a/c.txt", 3}, {"x.txt", 1}}));
}

TEST(FolderTotals, SaturatesAndStopsAtTheShorterList) {
  const Manifest m = of({{"big/a", std::uint64_t{1} << 63}, {"big/b", std::uint64_t{1} << 63}, {"late", 4}});
  const std::vector<std::uint32_t> plan = {0, 0};
  // 2^63 + 2^63 is one past the maximum, so "big" saturates; "late" has no plan item.
  EXPECT_EQ(listing_folder_totals(plan, m), (Totals{{"big", UINT64_MAX}, {"big/a", std::uint64_t{1} << 63},
                                                    {"big/b", std::uint64_t{1} << 63}}));
  // Kind 7 drops the only entry, and the 0 pairs with nothing.
  EXPECT_TRUE(listing_folder_totals(std::vector<std::uint32_t>{7, 0}, of({{"a", 1}})).empty());
}

}  // namespace
}  // namespace lumbrel_core::manifest
