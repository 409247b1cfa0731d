/*
 * Checks that the record built over the embedded page names the program, holds exactly one window,
 * hidden and of fixed size, and carries a PNG icon.
 */
#include "app/shell/shell_context.hpp"

#include <gtest/gtest.h>

namespace lumbrel_app {
namespace {

TEST(ShellContext, MakesTheHiddenFixedMainWindowOfTheProgram) {
  const auto context = build_shell_context();
  EXPECT_EQ(context.config.product_name, "Lumbrel");
  EXPECT_EQ(context.config.version, "0.2.0");
  // The length pins the base policy, before serve adds the script-src part.
  EXPECT_EQ(context.policy.size(), 74u);
  ASSERT_EQ(context.config.windows.size(), 1u);
  const auto& main = context.config.windows.front();
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "Lumbrel");
  EXPECT_EQ(main.width, 700);
  EXPECT_EQ(main.height, 600);
  EXPECT_FALSE(main.resizable);
  EXPECT_FALSE(main.visible);
  EXPECT_TRUE(main.center);
  // The window icon is the page's picture.
  ASSERT_GT(context.icon_png.size(), 8u);
  // The size check above stops the test first if the icon is too short for these four bytes to be
  // read.
  EXPECT_EQ(std::string(context.icon_png.begin(), context.icon_png.begin() + 4), "\x89PNG");
}

}  // namespace
}  // namespace lumbrel_app
