// Two real programs on one machine, each with its own data folder, over the
// private keyring of platform/secrets/testing/with_keyring.sh: the sender is
// killed with kill -9 after the receiver got its coffer, starts again and
// publishes a changed file; the receiver, still holding the link it was given
// before the kill, gets the new version.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "app/serving/mod/link_ports_test_util.hpp"
#include "app/serving/mod/port.hpp"
#include "app/testing/keyring.hpp"
#include "app/testing/process_harness.hpp"
#include "app/testing/two_programs.hpp"

namespace lumbrel_app::serving {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lumbrel_app::testing::Child;
using lumbrel_app::testing::Json;
using lumbrel_app::testing::ProgramHome;
using lumbrel_app::testing::received_item;
using lumbrel_app::testing::value_of;
using serving::testing::link_ports;
using Clock = std::chrono::steady_clock;

using lumbrel_app::testing::have_keyring;
using lumbrel_app::testing::keyring_needed;

// The stream is a temporary, closed at the end of its statement, so the whole text is written out
// before the call returns.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A file that cannot be opened reads as empty text, so a poll that comes too early just compares
// unequal.
std::string text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The received coffer's row once `done` holds; the last row seen otherwise.
template <class Done>
Json row_when(Child& receiver, const Json& id, std::chrono::seconds limit, Done done) {
  // The condition is tested before the time, so at least one row is read. Running out of time is
  // not reported: callers must check the returned row themselves.
  Json row;
  const auto by = Clock::now() + limit;
  do {
    row = received_item(receiver, id);
    if (done(row)) break;
    std::this_thread::sleep_for(100ms);
  } while (Clock::now() < by);
  return row;
}

TEST(SenderRestart, AReceiverWithTheEarlierLinkGetsTheVersionPublishedAfterAKill9) {
  if (!have_keyring()) GTEST_SKIP() << keyring_needed;
  ProgramHome sender_home, receiver_home;
  const fs::path shared = sender_home.home() / "Trip";
  write_text(shared / "notes.txt", "first version");
  lumbrel_app::testing::write_patterned(shared / "photos" / "big.bin", 1 << 20, 5);

  auto sender = sender_home.start();
  const Json id = value_of(sender->invoke("send", {{"name", "Trip"}, {"paths", {shared.string()}}}, 120s));
  ASSERT_TRUE(id.is_string());
  const Json link = lumbrel_app::testing::link_when_shown(*sender, id);
  ASSERT_TRUE(link.is_string()) << sender_home.stderr_of(1);
  const auto ports = link_ports(link.get<std::string>());
  // One port exactly, so that comparing the sets after the restart means the same port, and
  // ports.begin() can be read.
  ASSERT_EQ(ports.size(), 1u) << link.dump();

  auto receiver = receiver_home.start();
  const fs::path into = receiver_home.home() / "In";
  fs::create_directories(into);
  ASSERT_TRUE(value_of(receiver->invoke(
                           "add_received",
                           {{"text", link}, {"folder", into.string()}, {"name", "Trip"}, {"leftOut", Json::array()}}, 60s))
                  .is_string());
  // A row without a state counts as not ready, through the empty default.
  const auto up_to_date = [](const Json& row) { return row.value("state", "") == "up_to_date"; };
  Json row = row_when(*receiver, id, 120s, up_to_date);
  ASSERT_EQ(row.value("state", ""), "up_to_date") << row.dump() << receiver_home.stderr_of(1);
  // Read from the receiver's row and not built from `into`, so the checks look where the program
  // says it put the coffer.
  const fs::path got = row["folder"].get<std::string>();
  EXPECT_EQ(text_of(got / "notes.txt"), "first version");
  EXPECT_TRUE(lumbrel_app::testing::same_content(shared / "photos" / "big.bin", got / "photos" / "big.bin"));

  // SIGKILL cannot be caught, so the sender runs no stopping code: the port must already have been
  // kept while it was serving.
  sender->kill9();
  // The old process has to be gone before the next start, or it could still hold the UDP port that
  // the new one must listen on.
  ASSERT_TRUE(sender->wait_exit());
  sender = sender_home.start();
  // Served again on the port the earlier link names.
  const Json link_again = lumbrel_app::testing::link_when_shown(*sender, id);
  ASSERT_TRUE(link_again.is_string()) << sender_home.stderr_of(2);
  // The new link serves only to compare ports; it is not given to the receiver, which has to
  // manage with the earlier one.
  EXPECT_EQ(link_ports(link_again.get<std::string>()), ports);
  EXPECT_EQ(read_kept_port(sender_home.data_dir() / "cache" / id.get<std::string>()), *ports.begin());

  write_text(shared / "notes.txt", "second version, after the restart");
  // The state alone would not do: the row can still say "up_to_date" about the first version
  // before the receiver learns of the second, so the file's text is compared as well.
  row = row_when(*receiver, id, 300s, [&](const Json& r) {
    return up_to_date(r) && text_of(got / "notes.txt") == "second version, after the restart";
  });
  EXPECT_EQ(text_of(got / "notes.txt"), "second version, after the restart")
      << row.dump() << "\n" << receiver_home.stderr_of(1) << "\n" << sender_home.stderr_of(2);
  // The file that did not change must still be whole after the new version arrives.
  EXPECT_TRUE(lumbrel_app::testing::same_content(shared / "photos" / "big.bin", got / "photos" / "big.bin"));
}

}  // namespace
}  // namespace lumbrel_app::serving
