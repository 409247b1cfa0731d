// The watcher on the system's change notification, with real passes.
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "lumbrel-core/share/testing/share_fixture.hpp"
#include "lumbrel-core/watcher/watcher.hpp"
#include "platform/runtime/runtime.hpp"

namespace lumbrel_core::watcher::watcher_inotify_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The changes of each version published, as the sink saw them.
struct Published {
  std::mutex m;
  std::condition_variable cv;
  std::vector<ManifestChanges> versions;
  int passes = 0;

  void take(SharingEvent e) {
    std::lock_guard lock(m);
    if (auto* p = std::get_if<SharingEvent::Published>(&e.kind); p && p->outcome) {
      versions.push_back(p->changes);
      ++passes;
    } else if (std::holds_alternative<SharingEvent::Unchanged>(e.kind)) {
      ++passes;
    }
    cv.notify_all();
  }
  // The changes of the next version after `seen` published.
  std::optional<ManifestChanges> after(std::size_t seen) {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, 20s, [&] { return versions.size() > seen; })) return std::nullopt;
    return versions[seen];
  }
};

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(FolderWatcherOnInotify, AnEditANewSubfolderFileAndALinkedFileReplacedByRenameEachArePublished) {
  share::testing::CofferDb f;
  write(f.coffer.root_path / "a.txt", "a");
  write(f.root / "linked.txt", "1");
  ASSERT_TRUE(f.db->add_linked_entry(f.coffer.coffer_id,
                                     {"linked.txt", f.root / "linked.txt", false, std::nullopt, 1, false}));
  const share::pass::SharingContext context = f.sharing();
  auto made = WatchedFeed::make(f.data);
  ASSERT_TRUE(made) << made.error().message();
  auto feed = std::move(made->first);
  std::optional<ChangeSender> wake = std::move(made->second);

  Published published;
  WatchTimings timings;
  timings.debounce = 100ms;
  timings.settle = 20ms;
  std::thread watcher([&] {
    platform::runtime::Runtime runtime;
    runtime.block_on(watch_coffer_folders([&](SharingEvent e) { published.take(std::move(e)); }, context,
                                          std::move(feed), nullptr, timings, true));
  });

  const auto first = published.after(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->added, (std::vector<std::string>{"a.txt", "linked.txt"}));

  write(f.coffer.root_path / "a.txt", "edited");
  const auto edit = published.after(1);
  ASSERT_TRUE(edit);
  EXPECT_EQ(edit->changed, std::vector<std::string>{"a.txt"});

  write(f.coffer.root_path / "new" / "b.txt", "b");
  const auto sub = published.after(2);
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->added, std::vector<std::string>{"new/b.txt"});

  write(f.root / "linked.tmp", "replaced");
  fs::rename(f.root / "linked.tmp", f.root / "linked.txt");
  const auto renamed = published.after(3);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->changed, std::vector<std::string>{"linked.txt"});

  // The last sender gone closes the feed: the watcher ends while it waits.
  wake.reset();
  watcher.join();
}

// The feed names the folders that changed; each pass lists only those, and
// what it publishes is what a whole walk would.
TEST(FolderWatcherOnInotify, EditsNewFoldersRemovalsAndMovesDeepInATreeArePublishedFromTheChangedFolders) {
  share::testing::CofferDb f;
  const fs::path root = f.coffer.root_path;
  for (const char* d : {"a/b/c", "a/b/d", "e", "m/n"}) {
    for (int i = 0; i < 2; ++i) write(root / d / ("f" + std::to_string(i)), d);
  }
  const share::pass::SharingContext context = f.sharing();
  auto made = WatchedFeed::make(f.data);
  ASSERT_TRUE(made) << made.error().message();
  auto feed = std::move(made->first);
  WatchedFeed* seen = feed.get();
  std::optional<ChangeSender> wake = std::move(made->second);
  // What each change gathers, read before the watcher takes it.
  EXPECT_TRUE(feed->sync_watches({{root, false}}).empty());
  EXPECT_FALSE(feed->changes().has_value());  // from its start, everything
  EXPECT_FALSE(feed->take_changes().has_value());
  write(root / "a/b/c/f0", "edited");
  for (int i = 0; i < 200 && seen->changes() == ChangedRoots{}; ++i) std::this_thread::sleep_for(10ms);
  const ChangedRoots deep{{root, {{"a/b/c"}, {}}}};
  EXPECT_EQ(seen->changes(), deep);
  EXPECT_EQ(seen->take_changes(), deep);
  // With a linked folder beside it, each change is told under the watched
  // folder it lies in; a folder watched anew makes everything changed once.
  const fs::path linked = f.root / "linked";
  write(linked / "x/f", "x");
  EXPECT_TRUE(feed->sync_watches({{root, false}, {linked, true}}).empty());
  EXPECT_FALSE(feed->take_changes().has_value());
  write(linked / "x/f", "edited");
  write(root / "e/f0", "edited");
  const ChangedRoots both{{root, {{"e"}, {}}}, {linked, {{"x"}, {}}}};
  for (int i = 0; i < 2000 && seen->changes() != both; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(seen->take_changes(), both);
  // A wake from elsewhere (a rescan asked for) tells nothing of what
  // changed: once the watcher takes it, everything counts as changed.
  {
    platform::runtime::Runtime runtime;
    ASSERT_TRUE(wake->send(ChangeNotice{}));
    while (runtime.block_on(feed->next(platform::runtime::Clock::now())) == FeedWait::Changed) {
    }
    EXPECT_FALSE(seen->take_changes().has_value());
  }

  Published published;
  WatchTimings timings;
  timings.debounce = 100ms;
  timings.settle = 20ms;
  std::thread watcher([&] {
    platform::runtime::Runtime runtime;
    runtime.block_on(watch_coffer_folders([&](SharingEvent e) { published.take(std::move(e)); }, context,
                                          std::move(feed), nullptr, timings, true));
  });
  const auto first = published.after(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->added.size(), 8u);

  write(root / "a/b/d/f1", "edited deep down");
  const auto edit = published.after(1);
  ASSERT_TRUE(edit);
  EXPECT_EQ(edit->changed, std::vector<std::string>{"a/b/d/f1"});
  EXPECT_TRUE(edit->added.empty() && edit->removed.empty());

  write(root / "a/new/inner/x", "x");
  const auto made_folder = published.after(2);
  ASSERT_TRUE(made_folder);
  EXPECT_EQ(made_folder->added, std::vector<std::string>{"a/new/inner/x"});

  fs::remove_all(root / "a/b");
  const auto removed = published.after(3);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->removed, (std::vector<std::string>{"a/b/c/f0", "a/b/c/f1", "a/b/d/f0", "a/b/d/f1"}));
  EXPECT_TRUE(removed->added.empty());

  // A folder moved is walked whole once; its watches follow it.
  fs::rename(root / "m", root / "e/m2");
  const auto moved = published.after(4);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->added, (std::vector<std::string>{"e/m2/n/f0", "e/m2/n/f1"}));
  EXPECT_EQ(moved->removed, (std::vector<std::string>{"m/n/f0", "m/n/f1"}));
  write(root / "e/m2/n/f0", "edited after the move");
  const auto after_move = published.after(5);
  ASSERT_TRUE(after_move);
  EXPECT_EQ(after_move->changed, std::vector<std::string>{"e/m2/n/f0"});

  wake.reset();
  watcher.join();
}

// A folder whose watch the kernel dropped (it was removed, or its disk went
// away) is watched again by the next sync of the same folders; what was
// made in it before then reached no watch.
TEST(WatchedFeedOnInotify, AFolderWatchedAgainAfterItsWatchWasDroppedIsToldAsNewAndWakesTheWatcher) {
  share::testing::CofferDb f;
  const fs::path linked = f.root / "linked";
  write(linked / "a", "a");
  auto made = WatchedFeed::make(f.data);
  ASSERT_TRUE(made) << made.error().message();
  auto& feed = made->first;
  platform::runtime::Runtime runtime;
  const auto wakes = [&] { return runtime.block_on(feed->next(platform::runtime::Clock::now())) == FeedWait::Changed; };
  const std::vector<CofferFolder> folders{{f.coffer.root_path, false}, {linked, true}};
  ASSERT_TRUE(feed->sync_watches(folders).empty());
  (void)feed->take_changes();

  // Gone: its watch dropped, everything changed, taken by a pass.
  fs::remove_all(linked);
  for (int i = 0; i < 2000 && feed->changes().has_value(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(feed->changes().has_value());
  while (wakes()) {
  }
  EXPECT_FALSE(feed->take_changes().has_value());

  write(linked / "b", "b");
  ASSERT_TRUE(feed->sync_watches(folders).empty());
  EXPECT_EQ(feed->changes(), (ChangedRoots{{linked, {{}, {""}}}}));
  EXPECT_TRUE(wakes());
  // Watched as before: a sync again tells nothing.
  EXPECT_EQ(feed->take_changes(), (ChangedRoots{{linked, {{}, {""}}}}));
  ASSERT_TRUE(feed->sync_watches(folders).empty());
  EXPECT_EQ(feed->changes(), ChangedRoots{});
  EXPECT_FALSE(wakes());
}

}  // namespace
}  // namespace lumbrel_core::watcher::watcher_inotify_test
