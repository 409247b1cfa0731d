/*
 * Checks that catalogue_iter_next looks each listed path up in the recorded map and yields entries
 * in list order, not map order.
 */
#include "lumbrel-core/download/entry/entry.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace lumbrel_core::download::entry {
namespace {

TEST(CatalogueIterNext, EntriesOfRecordedPathsInListOrder) {
  store::Hash h1{};
  h1[0] = 1;
  store::Hash h2{};
  h2[0] = 2;
  const std::unordered_map<std::string, store::OwnedFile> recorded{
      {"b", {"b", 5, 1'999'999'999, 77, h1, h2}},
      {"a/x", {"a/x", 0, 2'000'000'000, 0, h2, std::nullopt}},
      {"z", {"z", 9, 0, 0, h1, std::nullopt}},
  };
  // "missing" and "A/X" have no record and are skipped without ending the walk; the lookup is
  // case-sensitive. Times are cut to whole seconds, not rounded: 1'999'999'999 becomes 1.
  const std::vector<std::string> paths{"b", "missing", "a/x", "A/X"};
  CatalogueIter iter{paths, recorded};
  std::vector<manifest::ManifestEntry> got;
  while (auto e = catalogue_iter_next(iter)) got.push_back(*e);
  // The change time and the plaintext hash never reach an entry.
  EXPECT_EQ(got, (std::vector<manifest::ManifestEntry>{{"b", 5, 1, h1}, {"a/x", 0, 2, h2}}));
  EXPECT_EQ(catalogue_iter_next(iter), std::nullopt);
}

}  // namespace
}  // namespace lumbrel_core::download::entry
