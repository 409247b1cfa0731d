/*
 * Checks where the about window's licence link leads as the file in the resource folder comes and
 * goes, and what a failing opener answers. The commands run through a real command table, while
 * the fake shell records what was opened.
 */
#include "app/commands/app_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app/testing/call_command.hpp"
#include "app/testing/fakes.hpp"

namespace lumbrel_app::commands {
namespace {

using platform::shell::Json;

std::pair<bool, Json> call(const CommandTable& table, const platform::shell::AppHandle& app, const std::string& name,
                           Json args) {
  return testing::call_command(table, app, name, std::move(args));
}

TEST(AboutLinks, TheLicenceFileIsOpenedOnlyWhileItIsAFile) {
  testing::AppFixture f;
  CommandTable table;
  add_app_commands(table);
  const auto resources = f.dir / "resources";
  std::filesystem::create_directories(resources);
  std::ofstream(resources / "LICENSE.txt") << "the licence";

  EXPECT_EQ(call(table, *f.app, "open_about_link", {{"link", "licence"}}).first, true);
  std::filesystem::remove(resources / "LICENSE.txt");
  std::filesystem::create_directories(resources / "LICENSE.txt");  // a folder of that name does not count
  // Still succeeds, now by way of the web address.
  EXPECT_EQ(call(table, *f.app, "open_about_link", {{"link", "licence"}}).first, true);
  f.shell->set_opener_failure("no handler");
  EXPECT_EQ(call(table, *f.app, "open_about_link", {{"link", "website"}}),
            (std::pair<bool, Json>{false, "cannot open it: no handler"}));

  auto opened = f.shell->opened();
  // Two entries for three calls: the failed opening of the website is not recorded. The first is
  // the local file, the second the address used in its place.
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_TRUE(opened[0].starts_with("file://") && opened[0].ends_with("/resources/LICENSE.txt")) << opened[0];
  EXPECT_EQ(opened[1], std::string(licence_address));
}

}  // namespace
}  // namespace lumbrel_app::commands
