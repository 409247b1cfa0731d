// Two programs on this computer: a large file is written straight into its
// partial copy as it comes; the receiver is killed once the copy's point
// was recorded beside it, and started again it asks the sender only for
// what the copy lacks (the wire carries less than the file) and ends with
// the file, identical. Runs under platform/secrets/testing/with_keyring.sh.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "app/testing/keyring.hpp"
#include "app/testing/process_harness.hpp"
#include "app/testing/two_programs.hpp"

// A namespace of its own: the process tests are compiled together.
namespace lumbrel_app::receiving::straight_copy_kill_test {
namespace {

namespace fs = std::filesystem;
using lumbrel_app::testing::ProgramHome;
using lumbrel_app::testing::same_content;
using lumbrel_app::testing::value_of;
using platform::shell::testing::Json;

constexpr std::uint64_t file_size = 320ull << 20;

// A record of the copy's point in the partial folder.
bool copy_point_recorded(const fs::path& into) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(into / ".lumbrel-partial", ec)) {
    if (e.path().extension() == ".resume") return true;
  }
  return false;
}

TEST(ReceiverKilledInACopy, WhileWritingStraightIntoTheCopyItResumesFromWhatTheCopyHeld) {
  if (!lumbrel_app::testing::have_keyring()) GTEST_SKIP() << lumbrel_app::testing::keyring_needed;
  ProgramHome sender_home;
  ProgramHome receiver_home;
  receiver_home.env()["LUMBREL_LOG"] = "lumbrel_core::download::fetch=debug";
  const auto sent = sender_home.home() / "Big" / "big.bin";
  lumbrel_app::testing::write_patterned(sent, file_size, 61);

  auto sender = sender_home.start();
  const Json id = value_of(sender->invoke("send", {{"name", "Big"}, {"paths", {sent.parent_path().string()}}},
                                          std::chrono::seconds(120)));
  ASSERT_TRUE(id.is_string());
  const Json link = lumbrel_app::testing::link_when_shown(*sender, id);
  ASSERT_TRUE(link.is_string()) << "the sender made no link";

  auto receiver = receiver_home.start();
  const auto into = receiver_home.home() / "In";
  ASSERT_TRUE(value_of(receiver->invoke("add_received",
                                        {{"text", link}, {"folder", into.string()}, {"name", "Big"}, {"leftOut", Json::array()}},
                                        std::chrono::seconds(60)))
                  .is_string());
  bool recorded = false;
  const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while (std::chrono::steady_clock::now() < by) {
    if (copy_point_recorded(into)) {
      recorded = true;
      break;
    }
    if (fs::exists(into / "big.bin")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  receiver->kill9();
  ASSERT_TRUE(receiver->wait_exit());
  if (!recorded) GTEST_SKIP() << "the file came whole before its copy's point was recorded";
  EXPECT_FALSE(fs::exists(into / "big.bin"));

  receiver = receiver_home.start();
  const Json item = lumbrel_app::testing::wait_for_state(*receiver, "up_to_date", std::chrono::seconds(240));
  ASSERT_EQ(item.value("state", ""), "up_to_date") << item.dump();
  EXPECT_TRUE(same_content(sent, into / "big.bin"));
  // Neither the copy nor its record is left behind (the partial folder may be gone).
  std::vector<std::string> left;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(into / ".lumbrel-partial", ec)) {
    if (e.path().filename() != ".lumbrel-here") left.push_back(e.path().filename().string());
  }
  EXPECT_TRUE(left.empty()) << left.front();

  // The second start took the copy up: it held part of the blob, and the
  // wire carried less than the file.
  const std::string log = receiver_home.stderr_of(2);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex("a large file came.* held=([0-9]+) read=([0-9]+)"))) << log;
  const std::uint64_t held = std::stoull(m[1].str());
  const std::uint64_t read = std::stoull(m[2].str());
  EXPECT_GT(held, 0u);
  EXPECT_LT(read, file_size);
  EXPECT_GE(held + read, file_size);
}

}  // namespace
}  // namespace lumbrel_app::receiving::straight_copy_kill_test
