/*
 * Checks `lock_file_is_held` against locks taken through `try_lock_file`: before, during and after
 * one is held, in a race with a thread that keeps taking it, and with a link at the name.
 */
#include "platform/fs/lock_probe.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fs/lock_file.hpp"
#include "platform/fs/testing/temp_dir.hpp"

namespace platform::fs {
namespace {

TEST(LockProbe, SeesHeldLocksWithoutTakingThem) {
  testing::TempDir dir;
  const auto path = dir / "a.lock";
  // An expected that holds an error equals no bool, so this comparison also fails on an I/O error.
  EXPECT_EQ(lock_file_is_held(path), false);  // missing: free
  EXPECT_FALSE(std::filesystem::exists(path));        // and not made
  {
    auto held = try_lock_file(path);
    ASSERT_TRUE(held && *held);
    EXPECT_EQ(lock_file_is_held(path), true);
  }
  EXPECT_EQ(lock_file_is_held(path), false);
  // A probe leaves the lock free for the next taker.
  auto again = try_lock_file(path);
  ASSERT_TRUE(again && *again);
}

TEST(LockProbe, ARealTakerNeverSeesTheProbe) {
  testing::TempDir dir;
  const auto path = dir / "b.lock";
  std::atomic<bool> done{false};
  std::atomic<int> refused{0};
  std::thread taker([&] {
    // Each pass drops its lock before the next begins, so only the probing loop below could cause
    // a refusal.
    for (int i = 0; i < 2000; ++i) {
      auto lock = try_lock_file(path);
      if (!lock || !*lock) ++refused;
    }
    done = true;
  });
  while (!done) ASSERT_TRUE(lock_file_is_held(path).has_value());
  taker.join();
  EXPECT_EQ(refused.load(), 0);
}

TEST(LockProbe, ALinkAtTheNameIsRefused) {
  testing::TempDir dir;
  std::filesystem::create_symlink(dir / "elsewhere", dir / "c.lock");
  // The link dangles, yet the answer is an error and not the false that a missing file gives.
  EXPECT_FALSE(lock_file_is_held(dir / "c.lock").has_value());
}

}  // namespace
}  // namespace platform::fs
