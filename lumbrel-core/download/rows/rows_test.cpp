/*
 * Checks the grouping on small manifests built in memory, comparing whole rows so that order,
 * counts and both byte figures are covered together.
 */
#include "lumbrel-core/download/rows/rows.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace lumbrel_core::download::rows {
namespace {

// Sets only path and size, the two fields the grouping reads.
manifest::Manifest manifest_of(std::vector<std::pair<std::string, std::uint64_t>> entries) {
  manifest::Manifest m;
  for (auto& [path, size] : entries) m.entries.push_back({.path = path, .size = size});
  return m;
}

TEST(FolderRows, TopLevelGroupsByFirstComponentInByteOrder) {
  // "Docs" sorts before "docs" and "é" (bytes C3 A9) after both.
  const auto m = manifest_of({{"Docs/a", 1}, {"a.txt", 5}, {"docs/b/c", 2}, {"docs/d", 3}, {"\xC3\xA9", 7}});
  const auto rows = list_folder_rows(m);
  const std::vector<FolderRow> want{
      {"Docs", 1, 1, 1, true}, {"a.txt", 1, 5, 5, false}, {"docs", 2, 5, 5, true}, {"\xC3\xA9", 1, 7, 7, false}};
  EXPECT_EQ(rows, want);
}

TEST(FolderRows, PrefixTakesOnlyWholeComponentsAndTableGivesTheSecondFigure) {
  // "docs" is the prefix itself and "docsx/e" merely begins like it, so both must be missing from
  // the rows.
  const auto m = manifest_of({{"docs", 9}, {"docs/b/c", 2}, {"docs/d", 3}, {"docsx/e", 4}});
  const std::map<std::string, std::uint64_t> table{{"b", 11}};
  const auto rows = list_folder_rows(m, "docs", &table);
  // "b" has 11 in the table; "d" is not in it and gets 0, not its own 3 bytes.
  const std::vector<FolderRow> want{{"b", 1, 2, 11, true}, {"d", 1, 3, 0, false}};
  EXPECT_EQ(rows, want);
  EXPECT_TRUE(list_folder_rows(manifest::Manifest{}).empty());
}

TEST(FolderRows, BytesSaturate) {
  const auto max = std::numeric_limits<std::uint64_t>::max();
  const auto rows = list_folder_rows(manifest_of({{"a/x", max}, {"a/y", 2}}));
  ASSERT_EQ(rows.size(), 1u);
  // The maximum plus 2 would wrap to 1; the file count still rises to 2.
  EXPECT_EQ(rows[0].bytes, max);
  EXPECT_EQ(rows[0].files, 2u);
}

}  // namespace
}  // namespace lumbrel_core::download::rows
