// Two programs on this computer: the sender stops (kill -9, or a clean
// quit) right after a change, its folder changes again while it is closed,
// and it starts again. It serves its stored version at once, then publishes
// what changed, a file rewritten with its size and times kept among it; the
// receiver ends up to date with every file as the sender has it. Such a
// rewrite while it runs is published too. Runs under
// platform/secrets/testing/with_keyring.sh, whose keyring both use.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "app/serving/processes/pair.hpp"

namespace lumbrel_app::serving {
namespace {

using namespace std::chrono_literals;

using testing::files_below;
using testing::Pair;

enum class Stop { Kill, Quit };

void stop(Pair& p, Stop how) {
  if (how == Stop::Kill) {
    p.sender->kill9();
  } else {
    // It may end before its answer is read.
    (void)p.sender->invoke("quit", lumbrel_app::testing::Json::object(), 60s);
  }
  const auto code = p.sender->wait_exit(60s);
  ASSERT_TRUE(code);
  if (how == Stop::Quit) {
    EXPECT_EQ(*code, 0);
  }
}

TEST(ChangedWhileClosed, TheSenderPublishesTheChangeOnceStartedAgain) {
  if (!lumbrel_app::testing::have_keyring()) GTEST_SKIP() << lumbrel_app::testing::keyring_needed;
  Pair p;
  std::filesystem::create_directories(p.sent / "a");
  std::ofstream(p.sent / "a" / "kept.txt") << "kept";
  std::ofstream(p.sent / "changed.txt") << "first";
  std::ofstream(p.sent / "same-stamp.txt") << "round 0";
  ASSERT_TRUE(p.send_and_receive());
  p.converges_on(files_below(p.sent));

  int round = 0;
  for (const Stop how : {Stop::Kill, Stop::Quit}) {
    SCOPED_TRACE(how == Stop::Kill ? "kill -9" : "quit");
    ++round;
    // Within the debounce before the stop, then while closed.
    std::ofstream(p.sent / ("before-stop-" + std::to_string(round) + ".txt")) << "written just before the stop";
    stop(p, how);
    std::ofstream(p.sent / ("while-closed-" + std::to_string(round) + ".txt")) << "written while closed";
    std::ofstream(p.sent / "changed.txt") << "changed while closed, round " << round;
    // Rewritten in place with its size and times kept, as a restore from a
    // backup does: only its change time tells.
    struct stat before {};
    ASSERT_EQ(::stat((p.sent / "same-stamp.txt").c_str(), &before), 0);
    std::ofstream(p.sent / "same-stamp.txt") << "round " << round;
    const struct timespec kept[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (p.sent / "same-stamp.txt").c_str(), kept, 0), 0);
    p.sender = p.sender_home.start();
    p.converges_on(files_below(p.sent));
    EXPECT_EQ(lumbrel_app::testing::reader_has(*p.sender, p.id, "all").value("has", ""), "all");
    EXPECT_TRUE(p.sender_problem().is_null()) << p.sender_problem().dump();
  }

  // The same rewrite (as `touch -r` after an edit) while the sender runs.
  struct stat before {};
  ASSERT_EQ(::stat((p.sent / "same-stamp.txt").c_str(), &before), 0);
  std::ofstream(p.sent / "same-stamp.txt") << "round 9";
  const struct timespec kept[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (p.sent / "same-stamp.txt").c_str(), kept, 0), 0);
  p.converges_on(files_below(p.sent));
}

}  // namespace
}  // namespace lumbrel_app::serving
