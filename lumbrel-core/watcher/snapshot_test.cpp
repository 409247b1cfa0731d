/*
 * Builds small folder trees in a temporary directory and checks what `folder_snapshot` records of
 * them. Snapshots are compared before and after a change, looked up by path, or narrowed with a
 * left-out folder or a list of changed folders. Two tests then run `watched_paths` on a runtime
 * with a 1 ms wait, so the settle check is exercised over the same trees without a real delay.
 */
#include "lumbrel-core/watcher/snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "platform/fs/testing/modes_hold.hpp"
#include "platform/fs/testing/temp_dir.hpp"
#include "platform/runtime/runtime.hpp"

namespace lumbrel_core::watcher {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a snapshot reads its size.
  std::ofstream(p, std::ios::binary) << text;
}

void set_mtime(const fs::path& p, std::int64_t secs, long nsecs = 0) {
  const timespec times[2] = {{secs, nsecs}, {secs, nsecs}};
  // A failed ASSERT returns from this helper alone; the calling test is marked failed but runs on.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(FolderSnapshot, WhatMakesTwoSnapshotsDiffer) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    bool same;
  };
  const std::vector<Case> cases = {
      {"a file still being written", [](const fs::path& d) { std::ofstream(d / "f", std::ios::app) << "more"; },
       false},
      {"only the last-write time changed", [](const fs::path& d) { set_mtime(d / "f", 1'600'000'001); }, false},
      {"replaced by one of the same size and time",
       [](const fs::path& d) {
         // The new file has the same 4 bytes and gets the old time back, so size and time match
         // and the snapshots are equal although the content differs.
         fs::remove(d / "f");
         write(d / "f", "ABCD");
         set_mtime(d / "f", 1'600'000'000);
       },
       true},
      {"a file removed", [](const fs::path& d) { fs::remove(d / "sub" / "g"); }, false},
      {"nothing", [](const fs::path&) {}, true},
  };
  for (const Case& c : cases) {
    platform::fs::testing::TempDir dir;
    write(dir.path() / "f", "abcd");
    // A fixed time lets a case move it by exactly one second, or put it back after replacing the
    // file.
    set_mtime(dir.path() / "f", 1'600'000'000);
    write(dir.path() / "sub" / "g", "g");
    const std::vector<CofferFolder> folders{{dir.path(), false}};
    const auto before = folder_snapshot(folders);
    ASSERT_TRUE(before) << c.what;
    c.change(dir.path());
    const auto after = folder_snapshot(folders);
    ASSERT_TRUE(after) << c.what;
    EXPECT_EQ(*before == *after, c.same) << c.what;
  }
}

TEST(FolderSnapshot, RecordsSizeTimeAndZeroAndNothingWhenAFolderIsGone) {
  platform::fs::testing::TempDir dir;
  write(dir.path() / "old", "12345");
  set_mtime(dir.path() / "old", -100);  // before 1970: stored as 0
  write(dir.path() / "linked.txt", "x");
  fs::create_directories(dir.path() / "empty");
  fs::create_directories(dir.path() / "data" / "deep");
  write(dir.path() / "data" / "deep" / "state", "db");
  const auto data = manifest::folder_identity(dir.path() / "data").value();
  // linked.txt is reached twice, through its parent folder and as its own entry; the path is the
  // key, so it takes one place in the map.
  const std::vector<CofferFolder> folders{{dir.path(), false}, {dir.path() / "linked.txt", true}};
  const auto snap = folder_snapshot(folders, std::span(&data, 1));
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->size(), 2u);  // "old" and "linked.txt" once; nothing of the data folder
  EXPECT_EQ(snap->at(dir.path() / "old"), (std::array<std::uint64_t, 3>{5, 0, 0}));
  // A folder that is there but empty gives an empty snapshot, which is distinct from none, the
  // answer once it is removed.
  EXPECT_EQ(folder_snapshot({{dir.path() / "empty", true}}).value().size(), 0u);
  fs::remove_all(dir.path() / "empty");
  EXPECT_EQ(folder_snapshot({{dir.path() / "empty", true}}), std::nullopt);

  platform::runtime::Runtime runtime;
  EXPECT_TRUE(runtime.block_on(watched_paths(folders, std::chrono::milliseconds(1))));
  // Both snapshots are none here and would compare equal as optionals, so the check must also
  // demand that they exist.
  EXPECT_FALSE(runtime.block_on(watched_paths({{dir.path() / "empty", true}}, std::chrono::milliseconds(1))));
}

// Told what changed, each watched folder is looked at only where it changed.
TEST(FolderSnapshot, WithTheChangesToldOnlyTheFilesOfTheChangedFoldersAreInIt) {
  platform::fs::testing::TempDir dir;
  const fs::path own = dir.path() / "own", linked = dir.path() / "linked", file = dir.path() / "l.txt";
  for (const char* f : {"own/a/x", "own/b/y", "linked/c/z", "linked/c/deeper/v", "linked/d/w", "l.txt"}) {
    write(dir.path() / f, f);
  }
  const std::vector<CofferFolder> folders{{own, false}, {linked, true}, {file, true}};
  // The first set holds folders whose own files count, the second whole trees: "c" brings in c/z
  // but not c/deeper/v, and "d" brings in d/w. The empty path stands for the root itself, here the
  // linked file. `own` has no entry, so its files stay out.
  const manifest::ChangedRoots changed{{linked, {{"c"}, {"d"}}}, {file, {{""}, {}}}};
  const auto snap = folder_snapshot(folders, {}, &changed);
  ASSERT_TRUE(snap);
  std::set<std::string> paths;
  for (const auto& [path, stamp] : *snap) paths.insert(path);
  EXPECT_EQ(paths, (std::set<std::string>{linked / "c/z", linked / "d/w", file}));
}

TEST(FolderSnapshot, EntriesThatCannotBeReadListedOrNamedStillSettle) {
  platform::fs::testing::TempDir dir;
  write(dir.path() / "ok.txt", "ok");
  write(dir.path() / "bad\xE9.txt", "latin-1");
  write(dir.path() / "locked" / "inside.txt", "x");
  const std::vector<CofferFolder> folders{{dir.path(), false}};
  std::optional<FolderSnapshot> snap;
  {
    platform::fs::testing::ModesHold modes;
    fs::permissions(dir.path() / "locked", fs::perms::none);
    snap = folder_snapshot(folders);
    // Restored before the ASSERT below, which would leave the test on failure with the folder
    // still locked.
    fs::permissions(dir.path() / "locked", fs::perms::owner_all);
  }
  ASSERT_TRUE(snap);
  // The write time isn't fixed here, so it is taken from the snapshot itself; this checks the size
  // of 2 and the zero error.
  EXPECT_EQ(snap->at(dir.path() / "ok.txt"), (std::array<std::uint64_t, 3>{2, snap->at(dir.path() / "ok.txt")[1], 0}));
  // The byte E9 followed by a dot is not valid UTF-8, so the entry is kept under its raw bytes
  // with a nonzero error.
  EXPECT_NE(snap->at(dir.path() / "bad\xE9.txt")[2], 0u);
  EXPECT_NE(snap->at(dir.path() / "locked")[2], 0u);
  EXPECT_FALSE(snap->contains(dir.path() / "locked" / "inside.txt"));
  platform::runtime::Runtime runtime;
  EXPECT_TRUE(runtime.block_on(watched_paths(folders, std::chrono::milliseconds(1))));
}

}  // namespace
}  // namespace lumbrel_core::watcher
