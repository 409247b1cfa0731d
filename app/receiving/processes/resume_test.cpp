// Two programs on this computer, each with its own home and data folder: one
// sends a 300 MiB file, the other receives it, is killed mid-file and
// started again, and ends with the whole file; the sender's readers list
// follows it: downloading, up to date, waiting, paused, gone once forgotten. Runs under
// platform/secrets/testing/with_keyring.sh, whose keyring both use.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/testing/keyring.hpp"
#include "app/testing/process_harness.hpp"
#include "app/testing/two_programs.hpp"

// A namespace of its own: the process tests are compiled together.
namespace lumbrel_app::receiving::resume_test {
namespace {

using lumbrel_app::testing::ProgramHome;
using lumbrel_app::testing::received_item;
using lumbrel_app::testing::same_content;
using lumbrel_app::testing::value_of;
using platform::shell::testing::Child;
using platform::shell::testing::Json;

constexpr std::uint64_t file_size = 300ull << 20;

using lumbrel_app::testing::have_keyring;
using lumbrel_app::testing::keyring_needed;

TEST(ReceiverKilled, AKilledReceiverResumesUnderItsLockAndEndsWithTheWholeFile) {
  if (!have_keyring()) GTEST_SKIP() << keyring_needed;
  ProgramHome sender_home;
  ProgramHome receiver_home;
  const auto sent = sender_home.home() / "Big" / "big.bin";
  lumbrel_app::testing::write_patterned(sent, file_size);

  auto sender = sender_home.start();
  const Json id = value_of(sender->invoke("send", {{"name", "Big"}, {"paths", {sent.parent_path().string()}}},
                                          std::chrono::seconds(120)));
  ASSERT_TRUE(id.is_string());
  const Json link = lumbrel_app::testing::link_when_shown(*sender, id);
  ASSERT_TRUE(link.is_string()) << "the sender made no link";

  // The sender's readers list follows what this reader reports: its row once
  // it has `word` (or the last one seen after `within`).
  const auto reader_has = [&](std::string_view word, std::chrono::seconds within = std::chrono::seconds(60)) {
    Json row;
    const auto by = std::chrono::steady_clock::now() + within;
    for (;;) {
      const Json readers = value_of(sender->invoke("readers", {{"cofferId", id}}));
      row = readers.is_array() && !readers.empty() ? readers[0] : Json::object();
      if (row.value("has", "") == word || std::chrono::steady_clock::now() >= by) return row;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  };
  auto receiver = receiver_home.start();
  const auto into = receiver_home.home() / "In";
  ASSERT_TRUE(value_of(receiver->invoke("add_received",
                                        {{"text", link}, {"folder", into.string()}, {"name", "Big"}, {"leftOut", Json::array()}},
                                        std::chrono::seconds(60)))
                  .is_string());
  // Killed once some of the file came, before all of it did, and once the
  // sender's list shows it downloading, with its percent.
  bool mid_file = false;
  Json downloading_row;
  const auto receiving_by = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < receiving_by) {
    const Json item = received_item(*receiver);
    if (item.value("state", "") == "up_to_date") break;
    const auto done = item.value("done", std::uint64_t{0});
    if (item.value("state", "") == "downloading" && done > 0 && done < file_size) {
      downloading_row = reader_has("downloading", std::chrono::seconds(0));
      if (downloading_row.value("has", "") == "downloading") {
        mid_file = true;
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  receiver->kill9();
  ASSERT_TRUE(receiver->wait_exit());
  if (!mid_file) GTEST_SKIP() << "the file came whole before the receiver could be killed";
  ASSERT_TRUE(downloading_row["percent"].is_number_unsigned()) << downloading_row.dump();
  EXPECT_LE(downloading_row["percent"].get<unsigned>(), 99u);
  EXPECT_TRUE(downloading_row["reason"].is_null());
  // No half file stands at the file's place: it grows inside the partial folder.
  EXPECT_FALSE(std::filesystem::exists(into / "big.bin"));

  receiver = receiver_home.start();
  Json item;
  const auto done_by = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  do {
    item = received_item(*receiver);
    if (item.value("state", "") != "up_to_date") std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (item.value("state", "") != "up_to_date" && std::chrono::steady_clock::now() < done_by);
  ASSERT_EQ(item.value("state", ""), "up_to_date") << item.dump();
  EXPECT_EQ(std::filesystem::file_size(into / "big.bin"), file_size);
  EXPECT_TRUE(same_content(sent, into / "big.bin"));
  EXPECT_FALSE(std::filesystem::exists(into / ".lumbrel-partial" / "big.bin"));

  // Up to date with everything reads as having it all.
  Json row = reader_has("all");
  EXPECT_EQ(row.value("has", ""), "all") << row.dump();
  EXPECT_EQ(row.value("kind", ""), "linux");
  EXPECT_EQ(row.value("everything", false), true);
  // Its folder's mark gone, the next version finds no folder: waiting.
  std::filesystem::remove(into / ".lumbrel-received");
  std::ofstream(sent.parent_path() / "small.txt") << "a new version";
  row = reader_has("waiting", std::chrono::seconds(120));
  EXPECT_EQ(row.value("has", ""), "waiting") << row.dump();
  EXPECT_EQ(row.value("reason", ""), "folder_missing");
  EXPECT_TRUE(row["percent"].is_null());
  EXPECT_EQ(value_of(receiver->invoke("pause_received", {{"cofferId", id}}, std::chrono::seconds(30))), nullptr);
  EXPECT_EQ(reader_has("paused").value("has", ""), "paused");
  EXPECT_EQ(value_of(receiver->invoke("forget_received_coffer", {{"cofferId", id}}, std::chrono::seconds(30))),
            nullptr);
  // A forgotten reader leaves the list.
  EXPECT_EQ(reader_has("").dump(), "{}");
  // Forgetting keeps the received file.
  EXPECT_TRUE(std::filesystem::exists(into / "big.bin"));
}

}  // namespace
}  // namespace lumbrel_app::receiving::resume_test
