// Two programs on this computer: the sender of a large file is killed with
// kill -9 while the receiver takes it, and started again later. The receiver
// tells that the sender is away within one try of the kill, and carries on
// within its wait plus one try of the sender's return, ending with the whole
// file. Runs under platform/secrets/testing/with_keyring.sh, whose keyring
// both use.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "app/testing/keyring.hpp"
#include "app/testing/process_harness.hpp"
#include "app/testing/two_programs.hpp"

// A namespace of its own: the process tests are compiled together.
namespace lumbrel_app::receiving::sender_gone_test {
namespace {

using lumbrel_app::testing::ProgramHome;
using lumbrel_app::testing::received_item;
using lumbrel_app::testing::value_of;
using platform::shell::testing::Json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One try: a connection attempt gets 10 s to be answered, and a connection
// that hears nothing from the owner for as long after an unanswered probe
// (sent within 2 s) ends. After an interruption the receiver waits 1 s before
// its next try; once the owner is away, 15 s. Each bound adds 10 s for a
// loaded machine.
constexpr auto one_try = 10s;
constexpr auto probe = 2s;
constexpr auto margin = 10s;
constexpr auto away_bound = probe + one_try + 1s + one_try + margin;
constexpr auto back_bound = 15s + one_try + margin;

// Large enough that the transfer is still running after the sender's return,
// whatever the machine's load.
constexpr std::uint64_t file_size = 1ull << 30;

using lumbrel_app::testing::have_keyring;
using lumbrel_app::testing::keyring_needed;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A sender of one large file, a receiver taking it, and the sender killed
// with kill -9 once some of the file came, long before all of it did.
struct SenderGone {
  ProgramHome sender_home, receiver_home;
  std::filesystem::path sent = sender_home.home() / "Big" / "big.bin";
  std::filesystem::path into = receiver_home.home() / "In";
  std::unique_ptr<platform::shell::testing::Child> sender, receiver;
  Json id;
  std::uint64_t frozen = 0;

  // False when the file came too fast to kill its sender mid-file.
  bool killed_mid_file() {
    receiver_home.env()["LUMBREL_LOG"] = "info";
    lumbrel_app::testing::write_patterned(sent, file_size, 7);
    sender = sender_home.start();
    id = value_of(sender->invoke("send", {{"name", "Big"}, {"paths", {sent.parent_path().string()}}}, 180s));
    EXPECT_TRUE(id.is_string());
    const Json link = lumbrel_app::testing::link_when_shown(*sender, id, 180s);
    EXPECT_TRUE(link.is_string()) << "the sender made no link";
    receiver = receiver_home.start();
    EXPECT_TRUE(value_of(receiver->invoke(
                             "add_received",
                             {{"text", link}, {"folder", into.string()}, {"name", "Big"}, {"leftOut", Json::array()}}, 60s))
                    .is_string());
    const auto receiving_by = Clock::now() + 120s;
    while (Clock::now() < receiving_by) {
      const Json item = received_item(*receiver);
      if (item.value("state", "") == "up_to_date") return false;
      const auto done = item.value("done", std::uint64_t{0});
      if (item.value("state", "") == "downloading" && done > 0 && done < file_size / 8) {
        sender->kill9();
        EXPECT_TRUE(sender->wait_exit());
        return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // The receiver's row once `state` shows (the last row after `limit`),
  // noting the most of the file counted.
  Json row_when(std::string_view state, std::chrono::seconds limit) {
    Json item;
    const auto by = Clock::now() + limit;
    for (;;) {
      item = received_item(*receiver);
      frozen = std::max(frozen, item.value("done", std::uint64_t{0}));
      if (item.value("state", "") == state || Clock::now() > by) return item;
      std::this_thread::sleep_for(100ms);
    }
  }

  // Starts the sender again and answers how long the receiver took to carry
  // on: counting more of the file, or up to date.
  Clock::duration back_and_resumed() {
    sender = sender_home.start();
    const auto restarted = Clock::now();
    Json item;
    for (;;) {
      item = received_item(*receiver);
      const bool on = (item.value("state", "") == "downloading" && item.value("done", std::uint64_t{0}) > frozen) ||
                      item.value("state", "") == "up_to_date";
      if (on || Clock::now() - restarted > 180s) break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(item.value("state", "") == "downloading" || item.value("state", "") == "up_to_date") << item.dump();
    return Clock::now() - restarted;
  }

  void ends_whole() {
    const Json item = row_when("up_to_date", 300s);
    ASSERT_EQ(item.value("state", ""), "up_to_date") << item.dump();
    EXPECT_TRUE(lumbrel_app::testing::same_content(sent, into / "big.bin"));
  }
};

TEST(SenderKilled, TheReceiverSaysWaitingWithinOneTryAndCarriesOnWithinItsWaitOfTheReturn) {
  if (!have_keyring()) GTEST_SKIP() << keyring_needed;
  SenderGone g;
  if (!g.killed_mid_file()) GTEST_SKIP() << "the file came too fast to kill its sender mid-file";
  const auto killed = Clock::now();
  const Json item = g.row_when("waiting", 120s);
  const auto to_waiting = Clock::now() - killed;
  ASSERT_EQ(item.value("state", ""), "waiting") << item.dump() << g.receiver_home.stderr_of(1);
  EXPECT_LE(to_waiting, away_bound) << seconds(to_waiting) << " s";
  // Back at once: the receiver carries on after the wait it is in.
  const auto resumed = g.back_and_resumed();
  EXPECT_LE(resumed, back_bound) << seconds(resumed) << " s";
  std::cout << "kill to waiting: " << seconds(to_waiting) << " s\n"
            << "restart to resumed: " << seconds(resumed) << " s\n";
  g.ends_whole();
}

TEST(SenderKilled, ASenderBackBeforeTheReceiverNoticedIsTakenUpWithinOneTry) {
  if (!have_keyring()) GTEST_SKIP() << keyring_needed;
  SenderGone g;
  if (!g.killed_mid_file()) GTEST_SKIP() << "the file came too fast to kill its sender mid-file";
  std::this_thread::sleep_for(3s);
  (void)g.row_when("", 0s);
  const auto resumed = g.back_and_resumed();
  // The old connection's silence, the 1 s wait after an interruption, a try.
  EXPECT_LE(resumed, probe + one_try + 1s + one_try + margin) << seconds(resumed) << " s";
  std::cout << "restart (3 s after the kill) to resumed: " << seconds(resumed) << " s\n";
  g.ends_whole();
}

}  // namespace
}  // namespace lumbrel_app::receiving::sender_gone_test
