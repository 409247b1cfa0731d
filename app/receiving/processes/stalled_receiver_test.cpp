// One sender, four receivers of one coffer at once: one receiver's process is
// stopped (SIGSTOP) and another killed (kill -9) once each has begun taking
// the coffer. The other two end up to date with every file while the stopped
// one stands still; the stopped one, continued (SIGCONT), ends up to date too.
// Runs under platform/secrets/testing/with_keyring.sh, whose keyring all use.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <set>
#include <thread>

#include "app/testing/keyring.hpp"
#include "app/testing/process_harness.hpp"
#include "app/testing/two_programs.hpp"

// A namespace of its own: the process tests are compiled together.
namespace lumbrel_app::receiving::stalled_receiver_test {
namespace {

namespace fs = std::filesystem;
using lumbrel_app::testing::have_keyring;
using lumbrel_app::testing::keyring_needed;
using lumbrel_app::testing::ProgramHome;
using lumbrel_app::testing::received_item;
using lumbrel_app::testing::same_content;
using lumbrel_app::testing::value_of;
using lumbrel_app::testing::wait_for_state;
using platform::shell::testing::Child;
using platform::shell::testing::Json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int small_files = 40;
constexpr std::uint64_t small_size = 1ull << 20;
// Large enough that every receiver is still taking it when the last one starts.
constexpr std::uint64_t large_size = 384ull << 20;

std::set<std::string> files_in(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().starts_with(".lumbrel-")) {
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file(ec)) names.insert(it->path().lexically_relative(folder).generic_string());
  }
  return names;
}

struct Receiver {
  ProgramHome home;
  fs::path into = home.home() / "In";
  std::unique_ptr<Child> program;
};

TEST(OneSenderManyReceivers, AStoppedReceiverHoldsNobodyBackAndFinishesOnceContinued) {
  if (!have_keyring()) GTEST_SKIP() << keyring_needed;
  ProgramHome sender_home;
  const fs::path sent = sender_home.home() / "Set";
  for (int i = 0; i < small_files; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "s/f%02d.bin", i);
    lumbrel_app::testing::write_patterned(sent / name, small_size, static_cast<std::uint64_t>(i) + 1);
  }
  lumbrel_app::testing::write_patterned(sent / "large.bin", large_size, 99);
  const std::set<std::string> all = files_in(sent);

  auto sender = sender_home.start();
  const Json id = value_of(sender->invoke("send", {{"name", "Set"}, {"paths", {sent.string()}}}, 180s));
  ASSERT_TRUE(id.is_string());
  const Json link = lumbrel_app::testing::link_when_shown(*sender, id, 180s);
  ASSERT_TRUE(link.is_string()) << "the sender made no link";

  // 0 and 1 run on; 2 is stopped; 3 is killed.
  std::vector<Receiver> rx(4);
  for (auto& r : rx) r.program = r.home.start();
  for (auto& r : rx) {
    ASSERT_TRUE(value_of(r.program->invoke("add_received",
                                           {{"text", link}, {"folder", r.into.string()}, {"name", "Set"},
                                            {"leftOut", Json::array()}},
                                           60s))
                    .is_string());
  }
  Receiver& stopped = rx[2];
  Receiver& killed = rx[3];
  auto begun = [](Receiver& r) {
    const Json item = received_item(*r.program);
    if (item.value("state", "") == "up_to_date") return -1;
    return item.value("state", "") == "downloading" && item.value("done", std::uint64_t{0}) > 0 ? 1 : 0;
  };
  bool is_stopped = false, is_killed = false, too_late = false;
  const auto by = Clock::now() + 180s;
  while (!(is_stopped && is_killed) && !too_late && Clock::now() < by) {
    if (!is_stopped) {
      const int b = begun(stopped);
      too_late = b < 0;
      if (b > 0) {
        stopped.program->signal(SIGSTOP);
        is_stopped = true;
      }
    }
    if (!is_killed && !too_late) {
      const int b = begun(killed);
      too_late = b < 0;
      if (b > 0) {
        killed.program->kill9();
        is_killed = true;
      }
    }
    if (!(is_stopped && is_killed)) std::this_thread::sleep_for(2ms);
  }
  if (too_late) GTEST_SKIP() << "a receiver was up to date before it could be stopped";
  ASSERT_TRUE(is_stopped && is_killed) << "the receivers did not begin within 180 s";
  ASSERT_TRUE(killed.program->wait_exit());

  for (int i : {0, 1}) {
    const Json item = wait_for_state(*rx[i].program, "up_to_date", 300s);
    ASSERT_EQ(item.value("state", ""), "up_to_date") << "receiver " << i << ": " << item.dump();
    EXPECT_EQ(files_in(rx[i].into), all) << "receiver " << i;
    for (const auto& name : all) EXPECT_TRUE(same_content(sent / name, rx[i].into / name)) << name;
  }
  // The others are done while the stopped one still lacks what it had not taken.
  EXPECT_NE(files_in(stopped.into), all);

  stopped.program->signal(SIGCONT);
  const Json item = wait_for_state(*stopped.program, "up_to_date", 300s);
  ASSERT_EQ(item.value("state", ""), "up_to_date") << item.dump() << stopped.home.stderr_of(1);
  EXPECT_EQ(files_in(stopped.into), all);
  for (const auto& name : all) EXPECT_TRUE(same_content(sent / name, stopped.into / name)) << name;
}

}  // namespace
}  // namespace lumbrel_app::receiving::stalled_receiver_test
