/*
 * Checks acquire and listen with both sides in one process. That works because the lock belongs to
 * the open file and not to the process, so a second acquire finds it held just as another program
 * would.
 */
#include "platform/shell/single_instance.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/fs/testing/temp_dir.hpp"

namespace platform::shell {
namespace {

TEST(InstanceGuard, ALaterAcquireHandsOverWhileTheFirstHoldsIt) {
  platform::fs::testing::TempDir dir;
  auto first = InstanceGuard::acquire(dir.path(), {"prog"}, "/");
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->first, InstanceGuard::Outcome::primary);

  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> got;
  std::string got_cwd;
  // Runs on the listener's thread, so `got` and `got_cwd` are written under the same mutex that
  // the test reads them with.
  first->second->listen([&](std::vector<std::string> args, std::string cwd) {
    std::lock_guard lk(m);
    got = std::move(args);
    got_cwd = std::move(cwd);
    cv.notify_all();
  });

  auto second = InstanceGuard::acquire(dir.path(), {"prog", "--autostarted"}, "/tmp");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->first, InstanceGuard::Outcome::handed_over);
  // The callback runs before the holder answers "ok", so after a hand-over `got` is already filled
  // and the wait below returns at once.
  std::unique_lock lk(m);
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return !got.empty(); }));
  EXPECT_EQ(got, (std::vector<std::string>{"prog", "--autostarted"}));
  EXPECT_EQ(got_cwd, "/tmp");
  lk.unlock();

  // Once the first is gone, the next one runs, over the socket left behind.
  first->second.reset();
  auto third = InstanceGuard::acquire(dir.path(), {"prog"}, "/");
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(third->first, InstanceGuard::Outcome::primary);
}

// Both folders use the same file names, so the folder alone tells the two guards apart.
TEST(InstanceGuard, OtherFoldersRunAlongside) {
  platform::fs::testing::TempDir a;
  platform::fs::testing::TempDir b;
  auto first = InstanceGuard::acquire(a.path(), {"prog"}, "/");
  auto other = InstanceGuard::acquire(b.path(), {"prog"}, "/");
  ASSERT_TRUE(first && other);
  EXPECT_EQ(first->first, InstanceGuard::Outcome::primary);
  EXPECT_EQ(other->first, InstanceGuard::Outcome::primary);
}

}  // namespace
}  // namespace platform::shell
