#include "platform/fs/folder_sync.hpp"

#include <array>
#include <atomic>
#include <chrono>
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

using Outcome = std::expected<void, IoError>;

// A flush whose calls each wait for their own gate, opened by the test, and
// fail when listed.
struct GatedFlush {
  static constexpr int max_calls = 8;
  std::array<std::promise<void>, max_calls> began_, gate_;
  std::array<std::shared_future<void>, max_calls> began, opened;
  std::atomic<int> calls{0};
  std::vector<int> failing;

  GatedFlush() {
    for (int i = 0; i < max_calls; ++i) {
      began[i] = began_[i].get_future().share();
      opened[i] = gate_[i].get_future().share();
    }
  }
  // Calls are numbered from 1, as they begin.
  void open(int call) { gate_[call - 1].set_value(); }
  void open_all_from(int call) {
    for (int i = call; i <= max_calls; ++i) open(i);
  }
  void wait_began(int call) { began[call - 1].wait(); }

  FolderSync::Flush fn() {
    return [this](const std::filesystem::path&) -> Outcome {
      const int call = ++calls;
      began_[call - 1].set_value();
      opened[call - 1].wait();
      for (int f : failing) {
        if (f == call) return std::unexpected(IoError(IoErrorKind::Other, "flush failed"));
      }
      return {};
    };
  }
};

bool ready(const std::future<Outcome>& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

// Callers whose change came after the running flush began start the next at
// once, without waiting for the running one to end, and share it: one flush
// for all of them, its outcome theirs; a failing one fails exactly those it
// covers, and the next caller gets a flush of its own.
TEST(FolderSync, CallersAfterAFlushBeganShareTheNextBesideIt) {
  for (const bool second_fails : {false, true}) {
    SCOPED_TRACE(second_fails ? "the shared flush fails" : "the shared flush succeeds");
    GatedFlush gated;
    if (second_fails) gated.failing = {2};
    FolderSync group("/nowhere", gated.fn());
    auto first = std::async(std::launch::async, [&] { return group.sync(); });
    gated.wait_began(1);
    const std::uint64_t after_first_began = group.mark();
    constexpr std::size_t later = 6;
    std::vector<std::future<Outcome>> callers;
    for (std::size_t i = 0; i < later; ++i) {
      callers.push_back(std::async(std::launch::async, [&] { return group.sync_since(after_first_began); }));
    }
    // The first flush still runs; the next has begun for them all.
    gated.wait_began(2);
    wait_for_waiting(group, later - 1);
    EXPECT_EQ(gated.calls.load(), 2);
    gated.open(2);
    for (auto& c : callers) {
      const auto r = c.get();
      EXPECT_EQ(r.has_value(), !second_fails);
      if (!r) {
        EXPECT_EQ(r.error().message(), "flush failed");
      }
    }
    EXPECT_FALSE(ready(first));
    gated.open(1);
    // The second flush covers the first caller too: a failure of it is the
    // first caller's as well, though that one's own flush went well.
    EXPECT_EQ(first.get().has_value(), !second_fails);
    EXPECT_EQ(gated.calls.load(), 2);
    gated.open_all_from(3);
    EXPECT_TRUE(group.sync());
    EXPECT_EQ(gated.calls.load(), 3);
  }
}

// A change marked before a flush began is covered by it: asking afterwards
// runs no flush and gets that flush's outcome, even while an older flush
// still runs. A mark taken while a flush runs is not covered by it: it
// needs one begun later.
TEST(FolderSync, AMarkIsCoveredByAFlushBegunAfterItOnly) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the covering flush fails" : "the covering flush succeeds");
    GatedFlush gated;
    if (fails) gated.failing = {1};
    gated.open_all_from(1);
    FolderSync group("/nowhere", gated.fn());
    const std::uint64_t made = group.mark();
    EXPECT_EQ(group.sync().has_value(), !fails);
    EXPECT_EQ(group.sync_since(made).has_value(), !fails);
    EXPECT_EQ(gated.calls.load(), 1);
    // A change after that flush needs one of its own.
    EXPECT_TRUE(group.sync_since(group.mark()));
    EXPECT_EQ(gated.calls.load(), 2);
  }
  GatedFlush gated;
  FolderSync group("/nowhere", gated.fn());
  const std::uint64_t before = group.mark();
  auto first = std::async(std::launch::async, [&] { return group.sync(); });
  gated.wait_began(1);
  const std::uint64_t during = group.mark();
  // Covered by the running flush: waits for it, starts none.
  auto covered = std::async(std::launch::async, [&] { return group.sync_since(before); });
  wait_for_waiting(group, 1);
  // Not covered by it: a flush of its own, which ends first.
  auto own = std::async(std::launch::async, [&] { return group.sync_since(during); });
  gated.wait_began(2);
  const std::uint64_t during_second = group.mark();
  gated.open(2);
  EXPECT_TRUE(own.get());
  // The second flush covers what came before it, the first's callers'
  // changes too, while the first still runs.
  EXPECT_TRUE(covered.get());
  EXPECT_TRUE(group.sync_since(before));
  EXPECT_TRUE(group.sync_since(during));
  EXPECT_EQ(gated.calls.load(), 2);
  EXPECT_FALSE(ready(first));
  gated.open(1);
  EXPECT_TRUE(first.get());
  // The first ending last does not hide that the second ended; a change
  // made while the second ran still needs a third.
  gated.open_all_from(3);
  EXPECT_TRUE(group.sync_since(during));
  EXPECT_EQ(gated.calls.load(), 2);
  EXPECT_TRUE(group.sync_since(during_second));
  EXPECT_EQ(gated.calls.load(), 3);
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
