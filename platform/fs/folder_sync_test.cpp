#include "platform/fs/folder_sync.hpp"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs/testing/temp_dir.hpp"

namespace platform::fs {
namespace {

using platform::error::IoErrorKind;

void wait_for_waiting(const FolderSync& group, std::size_t n) {
  while (group.waiting() < n) std::this_thread::yield();
}

// A flush that holds the first call until released, and fails the calls listed.
struct HeldFlush {
  std::promise<void> first_began, release;
  std::shared_future<void> released{release.get_future().share()};
  std::atomic<int> calls{0};
  std::vector<int> failing;

  FolderSync::Flush fn() {
    return [this](const std::filesystem::path&) -> std::expected<void, IoError> {
      const int call = ++calls;
      if (call == 1) {
        first_began.set_value();
        released.wait();
      }
      for (int f : failing) {
        if (f == call) return std::unexpected(IoError(IoErrorKind::Other, "flush failed"));
      }
      return {};
    };
  }
};

// Callers that ask while a flush runs wait for one more flush, shared by all
// of them; a failing flush fails exactly those it covers, and the next
// caller gets a flush of its own.
TEST(FolderSync, CallersDuringAFlushShareTheNextAndItsOutcome) {
  for (const bool second_fails : {false, true}) {
    SCOPED_TRACE(second_fails ? "the shared flush fails" : "the shared flush succeeds");
    HeldFlush held;
    if (second_fails) held.failing = {2};
    FolderSync group("/nowhere", held.fn());
    auto first = std::async(std::launch::async, [&] { return group.sync(); });
    held.first_began.get_future().wait();
    constexpr std::size_t later = 6;
    std::vector<std::future<std::expected<void, IoError>>> waiters;
    for (std::size_t i = 0; i < later; ++i) waiters.push_back(std::async(std::launch::async, [&] { return group.sync(); }));
    wait_for_waiting(group, later);
    held.release.set_value();
    EXPECT_TRUE(first.get());
    for (auto& w : waiters) {
      const auto r = w.get();
      EXPECT_EQ(r.has_value(), !second_fails);
      if (!r) {
        EXPECT_EQ(r.error().message(), "flush failed");
      }
    }
    EXPECT_EQ(held.calls.load(), 2);
    EXPECT_TRUE(group.sync());
    EXPECT_EQ(held.calls.load(), 3);
  }
}

// A change marked before a flush began is covered by it: asking afterwards
// runs no flush and gets that flush's outcome. A mark taken while a flush
// runs needs the next one.
TEST(FolderSync, AMarkIsCoveredByAFlushBegunAfterIt) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the covering flush fails" : "the covering flush succeeds");
    HeldFlush held;
    if (fails) held.failing = {1};
    held.release.set_value();
    FolderSync group("/nowhere", held.fn());
    const std::uint64_t made = group.mark();
    EXPECT_EQ(group.sync().has_value(), !fails);
    EXPECT_EQ(group.sync_since(made).has_value(), !fails);
    EXPECT_EQ(held.calls.load(), 1);
    // A change after that flush needs one of its own.
    EXPECT_TRUE(group.sync_since(group.mark()));
    EXPECT_EQ(held.calls.load(), 2);
  }
  HeldFlush held;
  FolderSync group("/nowhere", held.fn());
  auto first = std::async(std::launch::async, [&] { return group.sync(); });
  held.first_began.get_future().wait();
  const std::uint64_t during = group.mark();
  auto later = std::async(std::launch::async, [&] { return group.sync_since(during); });
  wait_for_waiting(group, 1);
  held.release.set_value();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(later.get());
  EXPECT_EQ(held.calls.load(), 2);
}

TEST(FolderSync, FlushesARealFolderAndReportsAMissingOne) {
  testing::TempDir dir;
  EXPECT_TRUE(sync_folder_shared(dir.path()));
  const auto missing = sync_folder_shared(dir / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);
  // Threads at once on one folder each return once it is flushed.
  std::vector<std::future<std::expected<void, IoError>>> all;
  for (int i = 0; i < 8; ++i) all.push_back(std::async(std::launch::async, [&] { return sync_folder_shared(dir.path()); }));
  for (auto& f : all) EXPECT_TRUE(f.get());
  // A mark keeps the folder's shared flushes: one begun after it, by anyone, covers it.
  const FolderMark made = mark_folder_shared(dir.path());
  EXPECT_TRUE(sync_folder_shared(dir.path()));
  EXPECT_GT(mark_folder_shared(dir.path()).flushes, made.flushes);
  EXPECT_TRUE(sync_folder_since(made));
}

}  // namespace
}  // namespace platform::fs
