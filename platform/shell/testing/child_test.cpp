// The driven child's output: read while the test looks elsewhere.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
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

}  // namespace
}  // namespace platform::shell::testing
