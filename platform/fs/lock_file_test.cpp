/*
 * Exercises `try_lock_file` on real files in a temporary folder: contention between handles,
 * existing content, a link at the name, an unusable folder and a holder in another process. The
 * result has two layers, so the tests look at the outer expected for an I/O error and at the inner
 * optional for whether the lock was obtained. Contention is checked by trying the lock once more
 * through a separate open, which conflicts even within one process. The case between processes
 * forks a holder and waits for its byte on a pipe, so the lock is in place before anyone probes
 * it.
 */
#include "platform/fs/lock_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/fs/testing/temp_dir.hpp"

namespace platform::fs::lock_file_test {
namespace {

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Tries to take the lock itself and reads an empty optional as held. If the lock was free, the
// probe owns it until `probe` is destroyed on return. An I/O error fails the expectation and gives
// false, so it does not pass for a held lock.
bool is_held_elsewhere(const std::filesystem::path& p) {
  auto probe = try_lock_file(p);
  // The streamed message is evaluated only when the expectation fails, so error() is not called on
  // a good result.
  EXPECT_TRUE(probe.has_value()) << probe.error().message();
  return probe.has_value() && !probe->has_value();
}

TEST(TryLockFile, CreatesTheFileAndHoldsTheLock) {
  testing::TempDir dir;
  auto lock = try_lock_file(dir / "setup.lock");
  ASSERT_TRUE(lock.has_value());
  ASSERT_TRUE(lock->has_value());
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "setup.lock"));
  EXPECT_EQ((*lock)->path(), dir / "setup.lock");
}

TEST(TryLockFile, SecondHandleInOneProcessFindsItHeldUntilTheFirstIsDropped) {
  testing::TempDir dir;
  auto first = try_lock_file(dir / "x.lock");
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE(is_held_elsewhere(dir / "x.lock"));
  // Moving the guard keeps the lock.
  std::optional<LockFile> moved = std::move(*first);
  EXPECT_TRUE(is_held_elsewhere(dir / "x.lock"));
  // `*first` still has a value here, since moving from an optional does not empty it; the
  // descriptor went to `moved`, so this reset is what frees the lock.
  moved.reset();
  auto again = try_lock_file(dir / "x.lock");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->has_value());
}

TEST(TryLockFile, TakesAnExistingUnlockedFileAtOnceAndLeavesItsContent) {
  testing::TempDir dir;
  std::ofstream(dir / "x.lock") << "left by someone";
  auto lock = try_lock_file(dir / "x.lock");
  ASSERT_TRUE(lock && *lock);
  EXPECT_EQ(read_text(dir / "x.lock"), "left by someone");
  lock->reset();
  EXPECT_EQ(read_text(dir / "x.lock"), "left by someone");
}

TEST(TryLockFile, ClosingAProbeHandleKeepsAnotherHandlesLock) {
  testing::TempDir dir;
  auto held = try_lock_file(dir / "x.lock");
  ASSERT_TRUE(held && *held);
  // A failed probe, and a plain open and close of the same file.
  EXPECT_TRUE(is_held_elsewhere(dir / "x.lock"));
  const int fd = ::open((dir / "x.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_TRUE(is_held_elsewhere(dir / "x.lock"));
}

TEST(TryLockFile, DoesNotFollowASymbolicLinkAtTheName) {
  testing::TempDir dir;
  std::ofstream(dir / "elsewhere") << "precious";
  std::filesystem::create_symlink(dir / "elsewhere", dir / "x.lock");
  const auto lock = try_lock_file(dir / "x.lock");
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().kind(), platform::error::IoErrorKind::FilesystemLoop);
  EXPECT_EQ(read_text(dir / "elsewhere"), "precious");
  // The link's target was not locked either.
  auto target = try_lock_file(dir / "elsewhere");
  ASSERT_TRUE(target && *target);
}

TEST(TryLockFile, ReportsAnIoErrorWhenTheFolderIsUnusable) {
  testing::TempDir dir;
  std::ofstream(dir / "plain") << "a file, not a folder";
  // A regular file stands where the path needs a folder, so the open fails before any lock is
  // tried.
  const auto lock = try_lock_file(dir / "plain" / "x.lock");
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().kind(), platform::error::IoErrorKind::NotADirectory);
}

// A child process takes the lock, says so through a pipe, then waits to be killed.
pid_t spawn_holder(const std::filesystem::path& p) {
  int ready[2];
  EXPECT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a failed test
    ::close(ready[0]);
    // Taken after the fork on purpose: a descriptor inherited from the parent would share its open
    // file description, and the lock would then outlive the child.
    auto lock = try_lock_file(p);
    const char ok = (lock && *lock) ? '1' : '0';
    if (::write(ready[1], &ok, 1) != 1) ::_exit(3);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  // Blocks until the child has tried the lock. The parent's write end is closed by now, so a child
  // that dies early gives end of file here instead of a hang.
  EXPECT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(ok, '1');
  return pid;
}

TEST(TryLockFile, WorksBetweenProcessesAndDiesWithItsHolder) {
  testing::TempDir dir;
  const pid_t child = spawn_holder(dir / "x.lock");
  // A failed fork gives -1, and kill(-1) would signal every process this user may signal, so the
  // test must stop here.
  ASSERT_GT(child, 0);
  EXPECT_TRUE(is_held_elsewhere(dir / "x.lock"));
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  // kill returns before the child is gone; once it is reaped its descriptors are closed, and the
  // lock with them.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  auto lock = try_lock_file(dir / "x.lock");
  ASSERT_TRUE(lock);
  EXPECT_TRUE(lock->has_value());
}

}  // namespace
}  // namespace platform::fs::lock_file_test
