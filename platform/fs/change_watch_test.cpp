#include "platform/fs/change_watch.hpp"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "platform/fs/testing/temp_dir.hpp"

namespace platform::fs {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Counts the watch's change calls; waits are bounded only against a hang.
struct Changes {
  std::mutex m;
  std::condition_variable cv;
  int count = 0;

  ChangeWatch::OnChange callback() {
    return [this] {
      std::lock_guard lock(m);
      ++count;
      cv.notify_all();
    };
  }
  // Waits for a change after the one counted as `seen`, and for `also`.
  bool wait_past(int seen, const std::function<bool()>& also = [] { return true; }) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 20s, [&] { return count > seen && also(); });
  }
  int now() {
    std::lock_guard lock(m);
    return count;
  }
};

void write(const stdfs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(ChangeWatch, AnEditAFileInANewFolderAndAFileReplacedByRenameEachCount) {
  testing::TempDir dir;
  const stdfs::path shared = dir.path() / "shared";
  stdfs::create_directories(shared / "old");
  write(shared / "old" / "a.txt", "a");
  const stdfs::path single = dir.path() / "single.txt";
  write(single, "1");
  Changes changes;
  auto watch = ChangeWatch::start(changes.callback());
  ASSERT_TRUE(watch) << watch.error().message();
  EXPECT_TRUE((*watch)->sync({shared, single}).empty());

  // An edit deep in an existing folder.
  int seen = changes.now();
  write(shared / "old" / "a.txt", "edited");
  ASSERT_TRUE(changes.wait_past(seen));

  // A new folder is watched as soon as its creation is seen.
  seen = changes.now();
  stdfs::create_directories(shared / "new");
  ASSERT_TRUE(changes.wait_past(seen));
  seen = changes.now();
  write(shared / "new" / "b.txt", "b");
  ASSERT_TRUE(changes.wait_past(seen));

  // A linked file replaced by a rename over it: the kernel drops its watch,
  // which counts; the next sync watches the new file.
  seen = changes.now();
  write(dir.path() / "single.tmp", "2");
  stdfs::rename(dir.path() / "single.tmp", single);
  ASSERT_TRUE(changes.wait_past(seen, [&] { return (*watch)->watched().size() == 1; }));
  EXPECT_TRUE((*watch)->sync({shared, single}).empty());
  EXPECT_EQ((*watch)->watched().size(), 2u);
  seen = changes.now();
  write(single, "3");
  ASSERT_TRUE(changes.wait_past(seen));
}

TEST(ChangeWatch, SyncStopsWatchingWhatIsNoLongerListedAndReportsWhatCannotBeWatched) {
  testing::TempDir dir;
  stdfs::create_directories(dir.path() / "a" / "skipped");
  stdfs::create_directories(dir.path() / "b");
  Changes changes;
  auto watch = ChangeWatch::start(changes.callback(),
                                  [&](const stdfs::path& p) { return p.filename() == "skipped"; });
  ASSERT_TRUE(watch);
  auto failures = (*watch)->sync({dir.path() / "a", dir.path() / "b", dir.path() / "gone"});
  EXPECT_EQ((*watch)->watch_count(), 2u);  // "a" and "b"; nothing in or under "skipped"
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].message(),
            "cannot watch " + (dir.path() / "gone").string() + " for changes: No such file or directory");
  EXPECT_TRUE((*watch)->sync({dir.path() / "b"}).empty());
  EXPECT_EQ((*watch)->watched(), std::vector<stdfs::path>{dir.path() / "b"});

  // What is no longer watched, and a skipped folder, report nothing; a
  // change in a watched folder still does (and is the one counted).
  EXPECT_TRUE((*watch)->sync({dir.path() / "a", dir.path() / "b"}).empty());
  const int seen = changes.now();
  write(dir.path() / "a" / "skipped" / "x", "x");
  write(dir.path() / "b" / "y", "y");
  ASSERT_TRUE(changes.wait_past(seen));
}

// What the watch told by folder, gathered across its calls.
struct Named {
  std::mutex m;
  std::condition_variable cv;
  std::set<stdfs::path> folders, trees;
  bool everything = false;

  ChangeWatch::OnChanges callback() {
    return [this](const ChangeWatch::Changes& c) {
      std::lock_guard lock(m);
      folders.insert(c.folders.begin(), c.folders.end());
      trees.insert(c.trees.begin(), c.trees.end());
      everything = everything || c.everything;
      cv.notify_all();
    };
  }
  bool wait_for(const std::function<bool()>& seen) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 20s, seen);
  }
  void clear() {
    std::lock_guard lock(m);
    folders.clear();
    trees.clear();
    everything = false;
  }
};

TEST(ChangeWatch, NamesTheFoldersWhereEntriesChangedAndTheNewOnesOrSaysItCannot) {
  testing::TempDir dir;
  const stdfs::path shared = dir.path() / "shared";
  stdfs::create_directories(shared / "a" / "b");
  Named named;
  auto watch = ChangeWatch::start_naming(named.callback());
  ASSERT_TRUE(watch) << watch.error().message();
  EXPECT_TRUE((*watch)->sync({shared}).empty());

  write(shared / "a" / "b" / "x", "x");
  ASSERT_TRUE(named.wait_for([&] { return named.folders.contains(shared / "a" / "b"); }));
  EXPECT_EQ(named.folders, std::set<stdfs::path>{shared / "a" / "b"});
  EXPECT_TRUE(named.trees.empty());
  EXPECT_FALSE(named.everything);

  named.clear();
  stdfs::create_directories(shared / "n" / "m");
  write(shared / "n" / "m" / "y", "y");
  ASSERT_TRUE(named.wait_for([&] { return named.trees.contains(shared / "n"); }));
  EXPECT_TRUE(named.folders.contains(shared));
  EXPECT_FALSE(named.everything);

  // A watched file written is told as itself.
  named.clear();
  write(dir.path() / "linked.txt", "1");
  EXPECT_TRUE((*watch)->sync({shared, dir.path() / "linked.txt"}).empty());
  write(dir.path() / "linked.txt", "22");
  ASSERT_TRUE(named.wait_for([&] { return named.folders.contains(dir.path() / "linked.txt"); }));
  EXPECT_FALSE(named.everything);

  // A folder moved keeps no path its watches could tell.
  named.clear();
  stdfs::rename(shared / "a", shared / "c");
  ASSERT_TRUE(named.wait_for([&] { return named.everything; }));
}

}  // namespace
}  // namespace platform::fs
