// Two programs on this computer: the sender adds files to a coffer the
// receiver has, and publishes a partial version early in its pass (a test
// setting brings it forward from 30 s). The receiver lands that version,
// says it is getting more, with the version's bytes done, while it asks the
// sender for the rest, and is up to date with every file once the whole
// version is there. Runs under platform/secrets/testing/with_keyring.sh,
// whose keyring both use.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/testing/keyring.hpp"
#include "app/testing/process_harness.hpp"
#include "app/testing/two_programs.hpp"

// A namespace of its own: the process tests are compiled together.
namespace lumbrel_app::receiving::getting_more_test {
namespace {

namespace fs = std::filesystem;
using lumbrel_app::testing::have_keyring;
using lumbrel_app::testing::keyring_needed;
using lumbrel_app::testing::ProgramHome;
using lumbrel_app::testing::query;
using lumbrel_app::testing::reader_has;
using lumbrel_app::testing::received_item;
using lumbrel_app::testing::same_content;
using lumbrel_app::testing::value_of;
using lumbrel_app::testing::wait_for_state;
using platform::shell::testing::Json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A pass looks at the time between its batches of at most 256 files (or
// 256 MiB hashed). The first version's 254 small files come back from their
// rows unread, so the first batch ends with two new small files: a partial
// version with only those new. The sender then hashes the large files long
// after the receiver took that one.
constexpr int old_files = 254;
const std::vector<std::string> new_small = {"a/new-1.txt", "a/new-2.txt"};
constexpr std::uint64_t large_size = 256ull << 20;
constexpr int large_files = 8;

std::string old_name(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "a/%03d.txt", i);
  return name;
}
std::string large_name(int i) { return "more/b-" + std::to_string(10 + i) + ".bin"; }

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST(PartialVersion, TheReceiverGetsMoreWhileTheSenderHashesAndIsUpToDateOnceAllIsThere) {
  if (!have_keyring()) GTEST_SKIP() << keyring_needed;
  ProgramHome sender_home, receiver_home;
  sender_home.env()["LUMBREL_TEST_FIRST_PARTIAL_MS"] = "0";
  const fs::path sent = sender_home.home() / "Set";
  const fs::path into = receiver_home.home() / "In";
  fs::create_directories(sent / "a");
  for (int i = 0; i < old_files; ++i) std::ofstream(sent / old_name(i)) << "old file " << i;

  auto sender = sender_home.start();
  const Json id = value_of(sender->invoke("send", {{"name", "Set"}, {"paths", {sent.string()}}}, 120s));
  ASSERT_TRUE(id.is_string());
  const Json link = lumbrel_app::testing::link_when_shown(*sender, id);
  ASSERT_TRUE(link.is_string()) << "the sender made no link";
  auto receiver = receiver_home.start();
  ASSERT_TRUE(value_of(receiver->invoke("add_received",
                                        {{"text", link}, {"folder", into.string()}, {"name", "Set"},
                                         {"leftOut", Json::array()}},
                                        60s))
                  .is_string());
  ASSERT_EQ(wait_for_state(*receiver, "up_to_date").value("state", ""), "up_to_date");

  // Paused while the sender's pass begins, so that the receiver asks for the
  // partial version as soon as there is one.
  EXPECT_EQ(value_of(receiver->invoke("pause_received", {{"cofferId", id}}, 30s)), nullptr);
  std::uint64_t new_bytes = 0;
  for (const auto& name : new_small) {
    std::ofstream(sent / name) << "new: " << name;
    new_bytes += fs::file_size(sent / name);
  }
  for (int i = 0; i < large_files; ++i) lumbrel_app::testing::write_patterned(sent / large_name(i), large_size, i + 1);
  const auto latest_partial = [&] {
    return query(sender_home.data_dir(), "SELECT latest_partial FROM owned_coffers") == std::vector<std::string>{"1"};
  };
  const auto partial_by = Clock::now() + 120s;
  while (!latest_partial() && Clock::now() < partial_by) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(latest_partial()) << "the sender published no partial version";
  const auto partial_at = Clock::now();
  EXPECT_EQ(value_of(receiver->invoke("resume_received", {{"cofferId", id}}, 30s)), nullptr);

  // The partial version's new files, then "getting_more" with the round's
  // figures as they were: all of that version here, nothing said over it.
  // (Up to date first would be the fault: no word for the partial version.)
  Json getting;
  const auto getting_by = Clock::now() + 120s;
  do {
    getting = received_item(*receiver);
    const auto state = getting.value("state", "");
    if (state == "getting_more" || state == "up_to_date") break;
    std::this_thread::sleep_for(20ms);
  } while (Clock::now() < getting_by);
  const auto seen_at = Clock::now();
  const bool pass_still_running = latest_partial();
  ASSERT_EQ(getting.value("state", ""), "getting_more") << getting.dump();
  EXPECT_EQ(getting.value("total", std::uint64_t{0}), new_bytes) << getting.dump();
  EXPECT_EQ(getting.value("done", std::uint64_t{0}), new_bytes) << getting.dump();
  EXPECT_TRUE(getting["message"].is_null()) << getting.dump();
  EXPECT_TRUE(pass_still_running) << "the whole version came before the partial one was seen";
  for (const auto& name : new_small) EXPECT_TRUE(same_content(sent / name, into / name)) << name;
  EXPECT_FALSE(fs::exists(into / large_name(0)));
  // The sender never hears "all" of a version that is not whole.
  EXPECT_NE(reader_has(*sender, id, "all", 0s).value("has", ""), "all");
  // It stays so as long as the sender still hashes: a state read while the
  // partial version is still its latest one (saved before it is served).
  int looks = 0;
  for (;;) {
    const Json now = received_item(*receiver);
    if (!latest_partial()) break;
    ++looks;
    EXPECT_EQ(now.value("state", ""), "getting_more") << now.dump();
    std::this_thread::sleep_for(100ms);
  }

  // The whole version: every file, up to date, "all" at the sender.
  std::optional<Clock::time_point> whole_at;
  Json item;
  const auto whole_by = Clock::now() + 300s;
  do {
    if (!whole_at && !latest_partial()) whole_at = Clock::now();
    item = received_item(*receiver);
    if (item.value("state", "") != "up_to_date") std::this_thread::sleep_for(100ms);
  } while (item.value("state", "") != "up_to_date" && Clock::now() < whole_by);
  ASSERT_EQ(item.value("state", ""), "up_to_date") << item.dump();
  EXPECT_TRUE(item["message"].is_null()) << item.dump();
  for (int i = 0; i < old_files; ++i) EXPECT_TRUE(same_content(sent / old_name(i), into / old_name(i))) << i;
  for (const auto& name : new_small) EXPECT_TRUE(same_content(sent / name, into / name)) << name;
  for (int i = 0; i < large_files; ++i) EXPECT_TRUE(same_content(sent / large_name(i), into / large_name(i))) << i;
  EXPECT_EQ(query(receiver_home.data_dir(), "SELECT count(*) FROM downloaded_files"),
            std::vector<std::string>{std::to_string(old_files + new_small.size() + large_files)});
  EXPECT_EQ(reader_has(*sender, id, "all").value("has", ""), "all");
  std::cout << "partial version published to getting_more seen: " << seconds(seen_at - partial_at) << " s\n";
  if (whole_at) std::cout << "partial version to the whole one: " << seconds(*whole_at - partial_at) << " s\n";
  std::cout << "looks at getting_more while the sender hashed: " << looks << "\n";
}

}  // namespace
}  // namespace lumbrel_app::receiving::getting_more_test
