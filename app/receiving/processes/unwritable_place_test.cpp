// Two programs on this computer; the receiver runs without the rights that
// let root write where a folder's modes say no, so a sub-folder of mode
// 0555 is a place it may not write. That costs the files going there alone.
// Runs under platform/secrets/testing/with_keyring.sh, whose keyring both use.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "app/testing/keyring.hpp"
#include "app/testing/process_harness.hpp"
#include "app/testing/two_programs.hpp"

// A namespace of its own: the process tests are compiled together.
namespace lumbrel_app::receiving::unwritable_place_test {
namespace {

namespace fs = std::filesystem;
using lumbrel_app::testing::have_keyring;
using lumbrel_app::testing::keyring_needed;
using lumbrel_app::testing::message_of;
using lumbrel_app::testing::ProgramHome;
using lumbrel_app::testing::row_once;
using lumbrel_app::testing::same_content;
using platform::shell::testing::Json;
using namespace std::chrono_literals;

const std::vector<std::string> without_override = {
    "/usr/bin/setpriv", "--inh-caps=-dac_override,-dac_read_search,-fowner",
    "--bounding-set=-dac_override,-dac_read_search,-fowner", "--"};

// Whether a program started through `without_override` is refused a write
// in a folder of mode 0555 (as any user without root is).
bool modes_bind_the_receiver(const fs::path& scratch) {
  fs::create_directories(scratch / "locked");
  fs::permissions(scratch / "locked", fs::perms(0555));
  std::string command;
  for (const auto& a : without_override) command += a + " ";
  command += "/bin/sh -c 'touch \"" + (scratch / "locked" / "x").string() + "\"' 2>/dev/null";
  const int rc = std::system(command.c_str());
  fs::permissions(scratch / "locked", fs::perms(0755));
  return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) != 0 && WEXITSTATUS(rc) != 127 &&
         !fs::exists(scratch / "locked" / "x");
}

TEST(UnwritablePlace, AFolderItMayNotWriteInCostsItsFilesAloneAndIsNamed) {
  if (!have_keyring()) GTEST_SKIP() << keyring_needed;
  ProgramHome sender_home, receiver_home;
  if (!modes_bind_the_receiver(receiver_home.home() / "probe")) {
    GTEST_SKIP() << "cannot run the receiver without root's rights";
  }
  receiver_home.launcher() = without_override;

  const fs::path sent = sender_home.home() / "Set";
  fs::create_directories(sent / "b");
  for (int i = 0; i < 50; ++i) std::ofstream(sent / "b" / ("old-" + std::to_string(i) + ".txt")) << "old " << i;
  auto sender = sender_home.start();
  const auto [id, link] = lumbrel_app::testing::share_folder(*sender, sent, "Set");
  ASSERT_TRUE(link.is_string()) << "the sender made no link";
  auto receiver = receiver_home.start();
  const fs::path into = receiver_home.home() / "In";
  ASSERT_TRUE(lumbrel_app::testing::add_received(*receiver, link, into, "Set").is_string());
  const auto up_to_date = [](const Json& r) { return r.value("state", "") == "up_to_date"; };
  const Json first = row_once(*receiver, nullptr, up_to_date);
  ASSERT_TRUE(up_to_date(first)) << first.dump();

  // The user makes a folder of theirs read-only; the sender then puts a
  // large file (sorted first) and more small files there and beside it.
  fs::create_directories(into / "a-locked");
  fs::permissions(into / "a-locked", fs::perms(0555));
  fs::create_directories(sent / "a-locked");
  lumbrel_app::testing::write_patterned(sent / "a-locked" / "big.bin", 16ull << 20);
  std::ofstream(sent / "a-locked" / "small.txt") << "small";
  for (int i = 0; i < 50; ++i) std::ofstream(sent / "b" / ("new-" + std::to_string(i) + ".txt")) << "new " << i;

  const std::string words = "2 files were not written: Lumbrel may not write in \u201ca-locked\u201d.";
  const Json left =
      row_once(*receiver, nullptr, [&](const Json& r) { return message_of(r) == words; }, 180s);
  EXPECT_EQ(left.value("state", ""), "downloading") << left.dump();
  EXPECT_EQ(message_of(left), words) << left.dump();
  for (int i = 0; i < 50; ++i) {
    const auto name = fs::path("b") / ("new-" + std::to_string(i) + ".txt");
    EXPECT_TRUE(same_content(sent / name, into / name)) << name;
  }
  EXPECT_TRUE(fs::is_empty(into / "a-locked"));
  EXPECT_FALSE(fs::exists(into / ".lumbrel-partial"));

  // Allowed again, the same version goes on by itself and brings them.
  fs::permissions(into / "a-locked", fs::perms(0755));
  const Json done = row_once(*receiver, nullptr, up_to_date, 180s);
  ASSERT_EQ(done.value("state", ""), "up_to_date") << done.dump();
  EXPECT_TRUE(same_content(sent / "a-locked" / "big.bin", into / "a-locked" / "big.bin"));
  EXPECT_TRUE(same_content(sent / "a-locked" / "small.txt", into / "a-locked" / "small.txt"));

  // And so does the next version.
  std::ofstream(sent / "b" / "later.txt") << "later";
  const auto later = [&](const Json& r) { return up_to_date(r) && fs::exists(into / "b" / "later.txt"); };
  const Json next = row_once(*receiver, nullptr, later, 180s);
  ASSERT_EQ(next.value("state", ""), "up_to_date") << next.dump();
  EXPECT_TRUE(same_content(sent / "b" / "later.txt", into / "b" / "later.txt"));
}

}  // namespace
}  // namespace lumbrel_app::receiving::unwritable_place_test
