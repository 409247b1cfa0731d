#include "lumbrel-core/download/listing/listing.hpp"

#include <gtest/gtest.h>

namespace lumbrel_core::download::listing {
namespace {

manifest::Manifest with_paths(std::initializer_list<std::string> paths) {
  manifest::Manifest m;
  for (const auto& p : paths) m.entries.push_back({p, 1, 0, {}});
  return m;
}

TEST(CheckListingPaths, RefusesTheFirstPathThatIsNotPlain) {
  const struct {
    std::string path;
    bool plain;
  } cases[] = {
      {"a/b.txt", true},      {"..a", true},   {"b c.txt", true}, {"x/...", true}, {"a:b", true},
      {"a//b", false},        {"/a", false},   {"a/", false},     {".", false},    {"a/./b", false},
      {"../x", false},        {"a\\b", false}, {std::string("n\0l", 3), false},    {"", false},
  };
  for (const auto& c : cases) {
    const auto r = check_listing_paths(with_paths({c.path}));
    EXPECT_EQ(r.has_value(), c.plain) << c.path;
  }
  const auto r = check_listing_paths(with_paths({"ok", "bad\x1b/..", "a\\b"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "refusing to write bad\\u{1b}/..: it is not a plain file or folder name here");
}

TEST(CheckListingSizes, RefusesSizesThatCannotBeStored) {
  manifest::Manifest m = with_paths({"a", "big\xe2\x80\xae", "c"});
  m.entries[0].size = largest_entry_size;
  EXPECT_TRUE(check_listing_sizes(m));
  m.entries[1].size = largest_entry_size + 1;
  m.entries[2].size = ~std::uint64_t{0};
  const auto r = check_listing_sizes(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "refusing to write big\\u{202e}: its size is too large");
}

}  // namespace
}  // namespace lumbrel_core::download::listing
