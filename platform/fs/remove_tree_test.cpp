#include "platform/fs/remove_tree.hpp"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs/testing/temp_dir.hpp"

namespace platform::fs {
namespace {

void write_text(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }

// Enough files for the threads, in nested folders, with links to what must stay.
TEST(RemoveTree, RemovesEverythingBelowAndFollowsNoLink) {
  testing::TempDir dir;
  write_text(dir / "outside", "keep");
  std::filesystem::create_directories(dir / "outside-folder");
  write_text(dir / "outside-folder" / "inner", "keep");
  const auto root = dir / "tree";
  for (int f = 0; f < 3; ++f) {
    const auto folder = root / ("folder-" + std::to_string(f)) / "deeper";
    std::filesystem::create_directories(folder);
    for (int i = 0; i < 40; ++i) write_text(folder / ("file-" + std::to_string(i)), "x");
  }
  std::filesystem::create_directory(root / "empty");
  std::filesystem::create_symlink(dir / "outside", root / "link-to-file");
  std::filesystem::create_directory_symlink(dir / "outside-folder", root / "link-to-folder");
  std::filesystem::create_symlink(dir / "absent", root / "dangling-link");
  std::error_code ec;
  remove_tree(root, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root)));
  EXPECT_TRUE(std::filesystem::exists(dir / "outside"));
  EXPECT_TRUE(std::filesystem::exists(dir / "outside-folder" / "inner"));
}

TEST(RemoveTree, TakesASingleFileAndIgnoresAMissingPath) {
  testing::TempDir dir;
  write_text(dir / "file", "x");
  std::error_code ec;
  remove_tree(dir / "file", ec);
  EXPECT_FALSE(ec);
  EXPECT_FALSE(std::filesystem::exists(dir / "file"));
  remove_tree(dir / "absent", ec);
  EXPECT_FALSE(ec);
}

}  // namespace
}  // namespace platform::fs
