/*
 * Table-driven checks of the left-out rules: which paths may enter the set, how ticks change it,
 * and which paths its members cover. The functions are pure, so the cases build their inputs in
 * place and need no fixture.
 */
#include "lumbrel-core/download/left_out/left_out.hpp"

#include <gtest/gtest.h>

namespace lumbrel_core::download::left_out {
namespace {

using P = PathProblem;

// Several cases pin the order of the tests as well as their result. "./x/.." has bad parts, but
// the count comes first; "../\t" fails on its first part before the tab in the second is reached.
// "..a" is plain because only a whole part equal to ".." is refused.
TEST(CheckShortCofferPath, PlainAndEachProblem) {
  const struct {
    std::string path;
    std::optional<PathProblem> problem;
  } cases[] = {
      {"a", std::nullopt},
      {"a/b", std::nullopt},
      {"a:b", std::nullopt},
      {"..a/b c.txt", std::nullopt},
      {"r\xe2\x80\xaeight", std::nullopt},
      {"a//b", P::TooManyParts},
      {"a/b/c", P::TooManyParts},
      {"./x/..", P::TooManyParts},
      {"", P::BadPart},
      {"a/", P::BadPart},
      {"/a", P::BadPart},
      {".", P::BadPart},
      {"x/..", P::BadPart},
      {"../\t", P::BadPart},
      {"a\\b", P::ForbiddenCharacter},
      {"tab\there", P::ForbiddenCharacter},
      {std::string("n\0l", 3), P::ForbiddenCharacter},
      {"a/c1\xc2\x9b", P::ForbiddenCharacter},
      {"a\\b/.", P::ForbiddenCharacter},  // parts in order: the first part's problem comes first
  };
  for (const auto& c : cases) EXPECT_EQ(check_short_coffer_path(c.path), c.problem) << c.path;
}

TEST(CollectLeftOutNames, SetOrFirstProblem) {
  const std::vector<std::string> dup{"b", "a", "b"};
  EXPECT_EQ(collect_left_out_names(dup).value(), (LeftOutNames{"a", "b"}));
  // Both later paths are bad, and the error is that of "x/y/z", the earlier one, not the bad part
  // of "./q".
  const std::vector<std::string> bad{"a", "x/y/z", "./q"};
  EXPECT_EQ(collect_left_out_names(bad).error(), P::TooManyParts);
  // The empty path and the one ending in a backslash are dropped without an error.
  const std::vector<std::string> mixed{"a", "", "a", "b/c", "a\\"};
  EXPECT_EQ(filter_plain_coffer_paths(mixed), (std::vector<std::string>{"a", "a", "b/c"}));
}

TEST(SetLeftOut, Ticks) {
  // In the first case "a/y/deep" and "b" are shown but must not enter the set: one lies two levels
  // below "a", the other outside it. In the second, "ab" survives because only names beginning
  // with "a/" count as below "a".
  const struct {
    const char* what;
    LeftOutNames before;
    std::string path;
    bool take;
    std::vector<std::string> shown;
    LeftOutNames after;
  } cases[] = {
      {"one child of a left-out folder on", {"a"}, "a/x", true, {"a/x", "a/y", "a/z", "a/y/deep", "b"}, {"a/y", "a/z"}},
      {"a folder off over its children", {"a/x", "a/y", "ab"}, "a", false, {}, {"a", "ab"}},
      {"a child on whose parent is not left out", {"a/x"}, "a/x", true, {"a/x", "a/y"}, {}},
      {"a folder on drops what is below it", {"a/x", "a/y", "b"}, "a", true, {}, {"b"}},
      {"children off stay children", {"a/x"}, "a/y", false, {}, {"a/x", "a/y"}},
      {"a top name on", {"a", "b"}, "a", true, {}, {"b"}},
  };
  for (const auto& c : cases) {
    // The table is const and `set_left_out` changes its argument in place, so each case works on a
    // copy.
    LeftOutNames set = c.before;
    set_left_out(set, c.path, c.take, c.shown);
    EXPECT_EQ(set, c.after) << c.what;
  }
}

TEST(IsLeftOut, WholePartsCoverWhatIsBelow) {
  const LeftOutNames set{"a/b", "docs", "ab"};
  EXPECT_EQ(is_left_out(set, "a/b/c"), "a/b");
  EXPECT_EQ(is_left_out(set, "a/b"), "a/b");
  EXPECT_EQ(is_left_out(set, "docs/x/y"), "docs");
  EXPECT_EQ(is_left_out(set, "a/bc"), std::nullopt);
  EXPECT_EQ(is_left_out(LeftOutNames{"a"}, "ab"), std::nullopt);
  // A member below a path does not cover the path itself; that situation is what `Partly` reports.
  EXPECT_EQ(is_left_out(set, "a"), std::nullopt);
  EXPECT_EQ(left_out_contains_folder(LeftOutNames{"a/b"}, "a"), FolderLeftOut::Partly);
  EXPECT_EQ(left_out_contains_folder(LeftOutNames{"a"}, "a"), FolderLeftOut::Whole);
  EXPECT_EQ(left_out_contains_folder(LeftOutNames{"ab"}, "a"), FolderLeftOut::Nothing);
  // '.' sorts directly before '/', so "a.b/c" falls just ahead of the range that begins with "a/".
  EXPECT_EQ(left_out_contains_folder(LeftOutNames{"a.b/c"}, "a"), FolderLeftOut::Nothing);
}

}  // namespace
}  // namespace lumbrel_core::download::left_out
