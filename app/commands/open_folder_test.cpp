/*
 * Runs the folder opener against the fixture's fake shell: with a missing path, with a plain file,
 * with a folder whose name holds awkward bytes, and with a file manager that fails.
 */
#include "app/commands/open_folder.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app/testing/fakes.hpp"
#include "platform/log/testing/capture.hpp"

namespace lumbrel_app::commands {
namespace {

TEST(OpenFolder, OnlyAFolderThatIsThereIsOpenedByItsBytes) {
  testing::AppFixture f;
  const auto folder = f.dir / "caf\xc3\xa9 \xff";
  std::filesystem::create_directories(folder);
  std::ofstream(f.dir / "a-file") << "x";
  struct Case {
    std::filesystem::path path;
    std::optional<std::string> answer;
  };
  const Case cases[] = {
      {f.dir / "missing", std::string(folder_gone)},
      {f.dir / "a-file", std::string(folder_gone)},
      {folder, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(f.run(open_folder_in_file_manager(*f.app, c.path)), c.answer) << c.path;
  ASSERT_EQ(f.shell->opened().size(), 1u);
  // The é is the two bytes C3 A9 and the lone FF is not valid UTF-8, so the address has to be
  // escaped byte by byte from the raw path.
  EXPECT_TRUE(f.shell->opened()[0].ends_with("/caf%C3%A9%20%FF")) << f.shell->opened()[0];

  platform::log::testing::CaptureLog log("warn");
  f.shell->set_opener_failure("no file manager");
  EXPECT_EQ(f.run(open_folder_in_file_manager(*f.app, folder)), std::string(folder_not_opened));
  EXPECT_EQ(log.count("the file manager did not open a folder"), 1u);
}

}  // namespace
}  // namespace lumbrel_app::commands
