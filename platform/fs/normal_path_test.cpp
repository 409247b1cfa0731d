/*
 * Runs tables of given texts through `normal_path`, one for the accepted forms and one for the
 * flaws, and tries `holds_c0_control` on both sides of its limit.
 */
#include "platform/fs/normal_path.hpp"

#include <gtest/gtest.h>

namespace platform::fs {
namespace {

using namespace std::string_literals;

TEST(NormalPath, DropsTrailingSeparatorsAndDotsAndCollapsesRepeats) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/home/a/link", "/home/a/link"},  {"/home/a/link/", "/home/a/link"}, {"/home/a/link//", "/home/a/link"},
      {"/home/a/link/.", "/home/a/link"}, {"/home/a/link/./", "/home/a/link"}, {"/home/a/link/./.", "/home/a/link"},
      {"//home///a", "/home/a"},          {"/", "/"},                          {"/.", "/"},
      {"//", "/"},                        {"a/b/", "a/b"},                     {"", ""},
      {"/home/a/.ssh/", "/home/a/.ssh"},  {"/home/a/...", "/home/a/..."},
  };
  for (const auto& [given, want] : cases) {
    SCOPED_TRACE(given);
    auto got = normal_path(given);
    ASSERT_TRUE(got);
    // Compares the text itself: path equality goes by component and would take "a//b" for "a/b".
    EXPECT_EQ(got->native(), want);
  }
}

TEST(NormalPath, RefusesNulAndDotComponents) {
  // The `s` suffix keeps what follows a NUL. A plain literal would end there, and "/home/a\0"
  // would be accepted as "/home/a".
  const std::vector<std::pair<std::string, PathFlaw>> cases = {
      {"/home/Stuff\0/x"s, PathFlaw::Nul},      {"/home/a\0"s, PathFlaw::Nul},
      {"/home/a/../b", PathFlaw::DotComponent}, {"/home/a/..", PathFlaw::DotComponent},
      {"/home/./a", PathFlaw::DotComponent},    {"./a", PathFlaw::DotComponent},
      {".", PathFlaw::DotComponent},            {"/home/a/../", PathFlaw::DotComponent},
      {"/..", PathFlaw::DotComponent},
  };
  for (const auto& [given, flaw] : cases) {
    SCOPED_TRACE(given);
    auto got = normal_path(given);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), flaw);
  }
}

TEST(NormalPath, FindsC0Controls) {
  EXPECT_TRUE(holds_c0_control("/a\nb"));
  EXPECT_TRUE(holds_c0_control("/a\x1f"));
  EXPECT_TRUE(holds_c0_control("/a\0"s));
  // DEL (0x7f) and the bytes of U+202E (e2 80 ae) all lie above 0x1f, so they do not count as C0.
  EXPECT_FALSE(holds_c0_control("/a \x7f\u202e b"));
}

}  // namespace
}  // namespace platform::fs
