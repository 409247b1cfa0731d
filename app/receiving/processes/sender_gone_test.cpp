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

namespace lumbrel_app::receiving {
namespace {

using lumbrel_app::testing::ProgramHome;
using lumbrel_app::testing::received_item;
using lumbrel_app::testing::value_of;
using platform::shell::testing::Json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One try: a connection attempt gets 10 s to be answered, and a connection
// that hears nothing from the owner for as long ends. After an interruption
// the receiver waits 1 s before its next try; once the owner is away, 15 s.
// Each bound adds 10 s for a loaded machine.
constexpr auto one_try = 10s;
constexpr auto margin = 10s;
constexpr auto away_bound = one_try + 1s + one_try + margin;
constexpr auto back_bound = 15s + one_try + margin;

// Large enough that the transfer is still running after the sender's return,
// whatever the machine's load.
constexpr std::uint64_t file_size = 1ull << 30;

using lumbrel_app::testing::have_keyring;
using lumbrel_app::testing::keyring_needed;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST(SenderKilled, TheReceiverSaysWaitingWithinOneTryAndCarriesOnWithinItsWaitOfTheReturn) {
  if (!have_keyring()) GTEST_SKIP() << keyring_needed;
  ProgramHome sender_home;
  ProgramHome receiver_home;
  receiver_home.env()["LUMBREL_LOG"] = "info";
  const auto sent = sender_home.home() / "Big" / "big.bin";
  lumbrel_app::testing::write_patterned(sent, file_size, 7);

  auto sender = sender_home.start();
  const Json id = value_of(sender->invoke("send", {{"name", "Big"}, {"paths", {sent.parent_path().string()}}}, 180s));
  ASSERT_TRUE(id.is_string());
  const Json link = lumbrel_app::testing::link_when_shown(*sender, id, 180s);
  ASSERT_TRUE(link.is_string()) << "the sender made no link";

  auto receiver = receiver_home.start();
  const auto into = receiver_home.home() / "In";
  ASSERT_TRUE(value_of(receiver->invoke("add_received",
                                        {{"text", link}, {"folder", into.string()}, {"name", "Big"}, {"leftOut", Json::array()}},
                                        60s))
                  .is_string());
  // Killed once some of the file came, long before all of it did.
  bool mid_file = false;
  const auto receiving_by = Clock::now() + 120s;
  while (!mid_file && Clock::now() < receiving_by) {
    const Json item = received_item(*receiver);
    if (item.value("state", "") == "up_to_date") break;
    const auto done = item.value("done", std::uint64_t{0});
    mid_file = item.value("state", "") == "downloading" && done > 0 && done < file_size / 8;
    if (!mid_file) std::this_thread::sleep_for(5ms);
  }
  if (!mid_file) GTEST_SKIP() << "the file came too fast to kill its sender mid-file";
  sender->kill9();
  const auto killed = Clock::now();
  ASSERT_TRUE(sender->wait_exit());

  // (a) The receiver stops saying "downloading" and says that it waits.
  Json item;
  std::uint64_t frozen = 0;
  for (;;) {
    item = received_item(*receiver);
    frozen = std::max(frozen, item.value("done", std::uint64_t{0}));
    if (item.value("state", "") == "waiting" || Clock::now() - killed > 120s) break;
    std::this_thread::sleep_for(100ms);
  }
  const auto to_waiting = Clock::now() - killed;
  ASSERT_EQ(item.value("state", ""), "waiting") << item.dump() << receiver_home.stderr_of(1);
  EXPECT_LE(to_waiting, away_bound) << seconds(to_waiting) << " s";

  // (b) Back at once: the receiver carries on after the wait it is in.
  sender = sender_home.start();
  const auto restarted = Clock::now();
  ASSERT_TRUE(lumbrel_app::testing::link_when_shown(*sender, id, 180s).is_string()) << sender_home.stderr_of(2);
  const auto serving = Clock::now();
  for (;;) {
    item = received_item(*receiver);
    const bool on = (item.value("state", "") == "downloading" && item.value("done", std::uint64_t{0}) > frozen) ||
                    item.value("state", "") == "up_to_date";
    if (on || Clock::now() - restarted > 180s) break;
    std::this_thread::sleep_for(100ms);
  }
  const auto resumed = Clock::now();
  std::cout << "kill to waiting: " << seconds(to_waiting) << " s\n"
            << "restart to serving: " << seconds(serving - restarted) << " s\n"
            << "restart to resumed: " << seconds(resumed - restarted) << " s\n"
            << "serving to resumed: " << seconds(resumed - serving) << " s\n";
  EXPECT_TRUE(item.value("state", "") == "downloading" || item.value("state", "") == "up_to_date") << item.dump();
  EXPECT_LE(resumed - restarted, back_bound) << seconds(resumed - restarted) << " s";

  const auto done_by = Clock::now() + 300s;
  while (item.value("state", "") != "up_to_date" && Clock::now() < done_by) {
    std::this_thread::sleep_for(100ms);
    item = received_item(*receiver);
  }
  ASSERT_EQ(item.value("state", ""), "up_to_date") << item.dump();
  EXPECT_TRUE(lumbrel_app::testing::same_content(sent, into / "big.bin"));
}

}  // namespace
}  // namespace lumbrel_app::receiving
