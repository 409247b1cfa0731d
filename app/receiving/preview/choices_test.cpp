/*
 * Checks the preview choices against one small sample coffer of 105 bytes, kept in the receivers
 * as a manifest and a folder tree that agree with each other. The tests of bytes and rows read
 * that sample, and one test runs with no preview kept. The tick tests need neither, as they work
 * from the lists given in the call.
 */
#include "app/receiving/preview/choices.hpp"

#include <gtest/gtest.h>

#include "app/receiving/testing/plain_holder.hpp"

namespace lumbrel_app::receiving::preview {
namespace {

using lumbrel_core::manifest::ManifestEntry;
using V = std::vector<std::string>;

struct Choices : ::testing::Test {
  testing::PlainHolder r;
  // docs/x 10, docs/y 20, docs/z/deep 30, photos/a 40, top.txt 5.
  void keep_sample() {
    auto m = std::make_shared<lumbrel_core::manifest::Manifest>();
    m->name = "c";
    for (auto [p, s] : std::vector<std::pair<std::string, std::uint64_t>>{
             {"docs/x", 10}, {"docs/y", 20}, {"docs/z/deep", 30}, {"photos/a", 40}, {"top.txt", 5}}) {
      ManifestEntry e;
      e.path = p;
      e.size = s;
      m->entries.push_back(e);
    }
    // Written by hand to match the manifest: docs is 10 + 20 + 30 = 60, and docs/z carries the 30
    // bytes of docs/z/deep, which lies too deep for an entry of its own.
    auto t = std::make_shared<holder::FolderTree>(holder::FolderTree{{"docs", 60},
                                                                     {"docs/x", 10},
                                                                     {"docs/y", 20},
                                                                     {"docs/z", 30},
                                                                     {"photos", 40},
                                                                     {"photos/a", 40},
                                                                     {"top.txt", 5}});
    r.keep_preview({m, t});
  }
};

TEST_F(Choices, WithoutAPreviewTheyAskToLookAgain) {
  EXPECT_EQ(preview_needs(r, V{}).error(), "Look at the sharing link again.");
  EXPECT_EQ(preview_inside(r, "docs").error(), "Look at the sharing link again.");
}

TEST_F(Choices, NeedsSubtractsEachLeftOutPathOnce) {
  keep_sample();
  // The whole is 60 + 40 + 5 = 105. Leaving out docs/x and docs/y takes off 30, and docs/x named
  // twice takes off its 10 once.
  const std::vector<std::pair<V, std::uint64_t>> cases{
      {{}, 105},
      {{"docs", "photos", "top.txt"}, 0},
      {{"docs"}, 45},
      // A folder and a path inside it both left out: the inner bytes count once.
      {{"docs", "docs/x"}, 45},
      {{"docs/x", "docs/y"}, 75},
      {{"not-there"}, 105},
      {{"docs/x", "docs/x"}, 95},
  };
  for (const auto& [left, want] : cases) EXPECT_EQ(preview_needs(r, left), want) << left.size();
  // A third level, a parent step, a trailing slash and a control character each make the list
  // unusable.
  for (const V& bad : {V{"a/b/c"}, V{".."}, V{"a/"}, V{"a\x01"}}) {
    EXPECT_EQ(preview_needs(r, bad).error(), "That choice cannot be used. Choose again.");
  }
}

TEST_F(Choices, InsideListsTheFolderWithWhatItWouldWrite) {
  keep_sample();
  auto rows = preview_inside(r, "docs");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].name, "docs/x");
  EXPECT_EQ((*rows)[2].name, "docs/z");
  EXPECT_TRUE((*rows)[2].is_dir);
  EXPECT_EQ((*rows)[2].to_write, 30u);
  auto top = preview_inside(r, "");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->size(), 3u);
}

TEST(ChoiceTicks, Table) {
  // A path under a left-out folder is off though only the folder is listed.
  EXPECT_EQ(choice_ticks(V{"docs"}, V{"docs", "docs/x", "photos"}), (V{"off", "off", "on"}));
  EXPECT_EQ(choice_ticks(V{"docs/x"}, V{"docs", "docs/x", "docs/y"}), (V{"part", "off", "on"}));
}

TEST(ChoiceTick, Table) {
  EXPECT_EQ(choice_tick(V{"docs"}, "docs/x", true, V{"docs/x", "docs/y", "docs/z"}), (V{"docs/y", "docs/z"}));
  // Leaving out the whole folder replaces the paths inside it that were listed.
  EXPECT_EQ(choice_tick(V{"docs/x", "docs/y"}, "docs", false, V{}), (V{"docs"}));
  EXPECT_EQ(choice_tick(V{"docs"}, "docs", true, V{}), V{});
}

}  // namespace
}  // namespace lumbrel_app::receiving::preview
