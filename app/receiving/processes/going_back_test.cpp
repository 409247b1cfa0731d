// Two programs on this computer: the sender's data folder is put back from
// a copy taken before its latest version, so it serves an older record than
// the receiver took. The receiver, started then, waits instead of stopping,
// and takes the sender's next version by itself. Runs under
// platform/secrets/testing/with_keyring.sh, whose keyring both use.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "app/testing/keyring.hpp"
#include "app/testing/process_harness.hpp"
#include "app/testing/two_programs.hpp"

// A namespace of its own: the process tests are compiled together.
namespace lumbrel_app::receiving::going_back_test {
namespace {

namespace fs = std::filesystem;
using lumbrel_app::testing::have_keyring;
using lumbrel_app::testing::keyring_needed;
using lumbrel_app::testing::message_of;
using lumbrel_app::testing::ProgramHome;
using lumbrel_app::testing::row_once;
using lumbrel_app::testing::same_content;
using platform::shell::testing::Child;
using platform::shell::testing::Json;
using namespace std::chrono_literals;

// The folders and plain files of `from` copied to `to` (the sockets and
// other special files of a data folder are the running program's).
void copy_plain(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& e : fs::recursive_directory_iterator(from)) {
    const auto there = to / e.path().lexically_relative(from);
    if (e.is_directory()) {
      fs::create_directories(there);
    } else if (e.is_regular_file()) {
      fs::copy_file(e.path(), there);
    }
  }
}

// Asks the program to quit and waits until it has.
void quit(std::unique_ptr<Child>& program) {
  program->signal(SIGTERM);
  const auto ended = program->wait_exit(60s);
  if (!ended) lumbrel_app::testing::tell_where_programs_stand("a program to quit");
  EXPECT_TRUE(ended);
  program.reset();
}

TEST(GoingBack, AnOlderRecordAtARoundStartIsWaitedOutUntilANewerOneComes) {
  if (!have_keyring()) GTEST_SKIP() << keyring_needed;
  ProgramHome sender_home, receiver_home;
  const fs::path sent = sender_home.home() / "Set";
  fs::create_directories(sent);
  std::ofstream(sent / "first.txt") << "the first version";
  auto sender = sender_home.start();
  const auto [id, link] = lumbrel_app::testing::share_folder(*sender, sent, "Set");
  ASSERT_TRUE(link.is_string()) << "the sender made no link";
  quit(sender);
  const fs::path backup = sender_home.home() / "backup";
  copy_plain(sender_home.data_dir(), backup);

  // A newer version, taken by the receiver.
  sender = sender_home.start();
  std::ofstream(sent / "second.txt") << "the second version";
  auto receiver = receiver_home.start();
  const fs::path into = receiver_home.home() / "In";
  ASSERT_TRUE(lumbrel_app::testing::add_received(*receiver, link, into, "Set").is_string());
  const auto up_to_date_with = [&](const fs::path& name) {
    return [&, name](const Json& r) { return r.value("state", "") == "up_to_date" && fs::exists(into / name); };
  };
  const Json second = row_once(*receiver, nullptr, up_to_date_with("second.txt"), 180s);
  ASSERT_EQ(second.value("state", ""), "up_to_date") << second.dump();
  quit(receiver);

  // The sender's data folder put back, and its folder as that copy knew it:
  // it serves the first version again.
  quit(sender);
  fs::remove(sent / "second.txt");
  fs::remove_all(sender_home.data_dir());
  copy_plain(backup, sender_home.data_dir());
  sender = sender_home.start();
  ASSERT_TRUE(lumbrel_app::testing::link_when_shown(*sender, id).is_string());

  receiver = receiver_home.start();
  const std::string changing = "The sender's coffer keeps changing while it comes; trying again in a moment.";
  const Json older = row_once(*receiver, nullptr, [&](const Json& r) {
    return r.value("state", "") == "stopped" || message_of(r) == changing;
  }, 120s);
  EXPECT_EQ(older.value("state", ""), "waiting") << older.dump();
  EXPECT_EQ(message_of(older), changing) << older.dump();

  // The sender's next version is newer than any taken: it comes by itself.
  std::ofstream(sent / "third.txt") << "the third version";
  const Json third = row_once(*receiver, nullptr, up_to_date_with("third.txt"), 180s);
  ASSERT_EQ(third.value("state", ""), "up_to_date") << third.dump();
  EXPECT_TRUE(same_content(sent / "third.txt", into / "third.txt"));
  EXPECT_TRUE(same_content(sent / "first.txt", into / "first.txt"));
}

}  // namespace
}  // namespace lumbrel_app::receiving::going_back_test
