/*
 * Runs the folder walk on real trees in a temporary folder, and the name rule on a plain table.
 * The tree tests build files, links and a FIFO on disk, walk them, and turn each visited path into
 * its '/'-joined form below the root, so that what is compared doesn't depend on where the
 * temporary folder lies.
 */
#include "lumbrel-core/manifest/catalogue/walk.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "platform/fs/testing/temp_dir.hpp"

namespace lumbrel_core::manifest {
namespace {

namespace fs = std::filesystem;

// Case counts for "Thumbs.db" and ".Trash-1000", but the program's mark is taken in either case.
// The mark must open the name and go on past ".lumbrel", so "a.lumbrel-x" and ".lumbrel" stay
// ordinary names.
TEST(SystemNames, Table) {
  for (const char* yes : {"Thumbs.db", "$RECYCLE.BIN", ".LUMBREL-here", ".Lumbrel-moving", "._x", ".Trash-1000",
                          ".DS_Store", "System Volume Information"}) {
    EXPECT_TRUE(is_system_name(yes)) << yes;
  }
  for (const char* no : {"thumbs.db", ".trash-1000", "a.lumbrel-x", ".lumbrel", ".ds_store", "notes.txt"}) {
    EXPECT_FALSE(is_system_name(no)) << no;
  }
}

TEST(FolderWalk, RealTree) {
  platform::fs::testing::TempDir tmp;
  const fs::path root = tmp.path();
  fs::create_directories(root / "a" / "$RECYCLE.BIN");
  fs::create_directories(root / "sub");
  for (const char* f : {"a/b.txt", "a/$RECYCLE.BIN/x", "Thumbs.db", "thumbs.db", "sub/._x", "sub/ok"}) {
    std::ofstream(root / f) << "x";
  }
  // A walk that followed this link would list b.txt a second time, under link-to-dir.
  fs::create_symlink(root / "a", root / "link-to-dir");
  fs::create_symlink(root / "a/b.txt", root / "link-to-file");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  auto files = collect_catalogue_walk(root).value();
  std::vector<std::string> paths;
  for (const auto& f : files) paths.push_back(coffer_path_of(root, f).value());
  // The walk keeps the file system's own order, which differs between systems, so the paths are
  // sorted before comparing.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"a/b.txt", "sub/ok", "thumbs.db"}));

  std::ofstream(root / "file") << "x";
  EXPECT_TRUE(collect_catalogue_walk(root / "file").error().is<ManifestError::NotADirectory>());
  EXPECT_TRUE(collect_catalogue_walk(root / "missing").error().is<ManifestError::Io>());

  // The explicit length 4 takes the three letters and the lone byte 0xFF, which is never valid in
  // UTF-8.
  const fs::path bad = root / "sub" / std::string("bad\xFF", 4);
  std::ofstream(bad) << "x";
  EXPECT_TRUE(coffer_path_of(root, bad).error().is<ManifestError::NonUtf8Path>());
}

TEST(FolderWalk, LeavesOutAFolderByItsIdentityWithAllUnderIt) {
  platform::fs::testing::TempDir tmp;
  const fs::path root = tmp.path();
  fs::create_directories(root / "shared" / "Lumbrel" / "cache");
  fs::create_directories(root / "shared" / "kept");
  for (const char* f : {"shared/Lumbrel/state.db", "shared/Lumbrel/cache/x.obao", "shared/kept/a"}) {
    std::ofstream(root / f) << "x";
  }
  // Named by another path (a link to it), the data folder is still the same folder.
  fs::create_symlink(root / "shared" / "Lumbrel", root / "data-link");
  const FolderIdentity data = folder_identity(root / "data-link").value();
  std::vector<std::string> paths;
  auto walked = walk_folder(root / "shared", [&](const fs::path& f) -> std::expected<void, ManifestError> {
    paths.push_back(coffer_path_of(root / "shared", f).value());
    return {};
  }, std::span(&data, 1));
  ASSERT_TRUE(walked);
  EXPECT_EQ(paths, std::vector<std::string>{"kept/a"});
  EXPECT_EQ(folder_identity(root / "shared" / "kept" / "a"), std::nullopt);  // a file is no folder
}

}  // namespace
}  // namespace lumbrel_core::manifest
