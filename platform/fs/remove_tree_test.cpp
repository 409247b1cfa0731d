/*
 * Builds real trees in a temporary folder, removes them with `remove_tree` and checks both the
 * error code and what is left on disk. Two tests use enough files to reach the threaded unlinking,
 * one with a single removal and one with several at once. The last takes the short way, with a
 * lone file and a path that is not there.
 */
#include "platform/fs/remove_tree.hpp"

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs/testing/temp_dir.hpp"

namespace platform::fs::remove_tree_test {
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
    // 3 folders of 40 files make 120, and the three links below count as files too: 123, well over
    // the 64 at which threads are used.
    for (int i = 0; i < 40; ++i) write_text(folder / ("file-" + std::to_string(i)), "x");
  }
  std::filesystem::create_directory(root / "empty");
  std::filesystem::create_symlink(dir / "outside", root / "link-to-file");
  std::filesystem::create_directory_symlink(dir / "outside-folder", root / "link-to-folder");
  std::filesystem::create_symlink(dir / "absent", root / "dangling-link");
  std::error_code ec;
  remove_tree(root, ec);
  EXPECT_FALSE(ec) << ec.message();
  // symlink_status looks at the name itself, so even a dangling link left there would be noticed.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root)));
  EXPECT_TRUE(std::filesystem::exists(dir / "outside"));
  EXPECT_TRUE(std::filesystem::exists(dir / "outside-folder" / "inner"));
}

// Removals at once share the process's helper threads; each removes all of its tree.
TEST(RemoveTree, RemovalsAtOnceEachRemoveTheirWholeTree) {
  testing::TempDir dir;
  constexpr int trees = 4;
  for (int t = 0; t < trees; ++t) {
    const auto folder = dir / ("tree-" + std::to_string(t)) / "data";
    std::filesystem::create_directories(folder);
    // 100 files put each tree over the threshold by itself, so all four removals compete for the
    // same 15 helpers; one that gets none still unlinks on its own thread.
    for (int i = 0; i < 100; ++i) write_text(folder / ("file-" + std::to_string(i)), "x");
  }
  // Sized before the threads start, so each writes its own element without a lock. The block below
  // joins them before the results are read.
  std::vector<std::error_code> results(trees);
  {
    std::vector<std::jthread> at_once;
    for (int t = 0; t < trees; ++t) {
      at_once.emplace_back([&, t] { remove_tree(dir / ("tree-" + std::to_string(t)), results[static_cast<std::size_t>(t)]); });
    }
  }
  for (int t = 0; t < trees; ++t) {
    EXPECT_FALSE(results[static_cast<std::size_t>(t)]) << results[static_cast<std::size_t>(t)].message();
    EXPECT_FALSE(std::filesystem::exists(dir / ("tree-" + std::to_string(t))));
  }
}

TEST(RemoveTree, TakesASingleFileAndIgnoresAMissingPath) {
  testing::TempDir dir;
  write_text(dir / "file", "x");
  std::error_code ec;
  // A file is not listed for the threads; it goes straight to remove_all.
  remove_tree(dir / "file", ec);
  EXPECT_FALSE(ec);
  EXPECT_FALSE(std::filesystem::exists(dir / "file"));
  remove_tree(dir / "absent", ec);
  EXPECT_FALSE(ec);
}

}  // namespace
}  // namespace platform::fs::remove_tree_test
