#include "lumbrel-core/download/folder/disk/disk.hpp"

#include <gtest/gtest.h>

#include <map>

#include "platform/fs/testing/temp_dir.hpp"

namespace lumbrel_core::download::folder::disk {
namespace {

namespace fs = std::filesystem;

TEST(FolderDisk, ProbesEachFolderOnceAndEachPlaceEveryTime) {
  platform::fs::testing::TempDir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / "a");
  fs::create_directories(root / "out");
  fs::create_directory_symlink(root / "out", root / "l");
  std::map<fs::path, int> probes;
  const FolderDisk disk(root, [&](const fs::path& p) {
    ++probes[p];
    return files::probe_link(p);
  });

  EXPECT_EQ(disk.place_of("a/b.txt").value(), root / "a" / "b.txt");
  EXPECT_EQ(disk.place_of("a/c.txt").value(), root / "a" / "c.txt");
  EXPECT_EQ(disk.place_of("a/b.txt").value(), root / "a" / "b.txt");
  EXPECT_EQ(probes[root / "a"], 1);
  EXPECT_EQ(probes[root / "a" / "b.txt"], 2);
  EXPECT_EQ(probes[root / "a" / "c.txt"], 1);

  // Past a missing folder nothing more is probed.
  EXPECT_EQ(disk.place_of("new/x/y").value(), root / "new" / "x" / "y");
  EXPECT_EQ(probes.count(root / "new" / "x"), 0u);

  EXPECT_FALSE(disk.place_of("l/x"));
  EXPECT_FALSE(disk.place_of("l/y"));
  EXPECT_EQ(probes[root / "l"], 1);
  EXPECT_EQ(disk.place_of("l").error().message(), "refusing to write l: it would pass through a symbolic link");
}

}  // namespace
}  // namespace lumbrel_core::download::folder::disk
