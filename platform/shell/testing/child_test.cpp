// The driven child's output: read while the test looks elsewhere.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/fs/testing/temp_dir.hpp"
#include "platform/shell/testing/child.hpp"

namespace platform::shell::testing {
namespace {

// A program nobody talks to for a while (the second of two in a test) still
// writes its events: a pipe that filled up would stop it in the middle of
// its work, holding every lock it had.
TEST(ChildOutput, AChildLeftAloneIsNeverStoppedByAFullPipeAndNoLineIsLost) {
  platform::fs::testing::TempDir dir;
  const auto marker = dir.path() / "written";
  ChildOptions options;
  // Far more than a pipe holds (64 KiB): 40,000 lines of 50 bytes, then the mark.
  options.argv = {"/bin/sh", "-c",
                  "i=0; while [ $i -lt 40000 ]; do echo '{\"type\":\"event\",\"n\":'$i',\"pad\":\"xxxxxxxxxxxxxx\"}'; "
                  "i=$((i+1)); done; : > " + marker.string() + "; exec sleep 600"};
  Child child(options);
  const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(std::filesystem::exists(marker)) << "the child was held up writing its output";
  for (int n = 0; n < 40000; ++n) {
    auto line = child.next(std::chrono::seconds(10));
    ASSERT_TRUE(line && line->is_object()) << n;
    ASSERT_EQ((*line)["n"], n);
  }
}

// A child that died is only found out when the test next writes to it: the
// write fails and the test goes on to say what happened, instead of the
// whole test program ending on SIGPIPE with its output lost.
TEST(ChildInput, AChildThatDiedFailsTheNextInvocationWithoutEndingTheTest) {
  ChildOptions options;
  options.argv = {"/bin/sh", "-c", "exit 3"};
  Child child(options);
  ASSERT_EQ(child.wait_exit(std::chrono::seconds(60)), 3);
  EXPECT_FALSE(child.invoke("anything", Json::object(), std::chrono::seconds(1)));
}

// A test that waited in vain on a child still running shows where its
// threads stand.
TEST(ChildThreads, TheStacksOfARunningChildAreShown) {
  if (std::system("command -v gdb > /dev/null 2>&1") != 0) GTEST_SKIP() << "gdb is not installed";
  ChildOptions options;
  options.argv = {"/bin/sleep", "600"};
  Child child(options);
  const std::string stacks = child.thread_stacks();
  EXPECT_NE(stacks.find("#0 "), std::string::npos) << stacks;
}

// A wait in vain on one program shows every program of the test (the one
// stuck may be the other): each one's standard error and its threads, and
// none that has gone.
TEST(ChildThreads, EveryLiveChildIsShownWithItsStandardErrorAndNoGoneOne) {
  if (std::system("command -v gdb > /dev/null 2>&1") != 0) GTEST_SKIP() << "gdb is not installed";
  platform::fs::testing::TempDir dir;
  const auto start = [&](const std::string& name) {
    ChildOptions options;
    options.argv = {"/bin/sh", "-c", "echo " + name + " wrote this >&2; exec sleep 600"};
    options.stderr_file = dir.path() / name;
    auto child = std::make_unique<Child>(options);
    const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (child->stderr_text().empty() && std::chrono::steady_clock::now() < by) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return child;
  };
  auto sender = start("sender");
  auto receiver = start("receiver");
  auto gone = start("gone");
  const int gone_pid = gone->pid();
  gone.reset();
  const std::string all = where_children_stand();
  for (const auto* c : {sender.get(), receiver.get()}) {
    const std::string pid = std::to_string(c->pid());
    EXPECT_NE(all.find("program " + pid + ", its threads:"), std::string::npos) << all;
    EXPECT_NE(all.find("(LWP " + pid + ")"), std::string::npos) << all;
  }
  EXPECT_NE(all.find("sender wrote this"), std::string::npos) << all;
  EXPECT_NE(all.find("receiver wrote this"), std::string::npos) << all;
  EXPECT_EQ(all.find("gone wrote this"), std::string::npos) << all;
  EXPECT_EQ(all.find("program " + std::to_string(gone_pid) + ","), std::string::npos) << all;
}

}  // namespace
}  // namespace platform::shell::testing
