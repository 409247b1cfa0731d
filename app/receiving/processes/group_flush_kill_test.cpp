// Two programs on this computer: the receiver is killed (kill -9) while a
// group of small files is being flushed, its partial copies written whole
// and not yet moved into place, late in a round of 400. After the kill every landed row names a
// file at its place with the sender's content, and every file placed has a
// row; started again, the receiver finishes the rest: every file at its
// place, one landed row each, no placing row, up to date.
// Runs under platform/secrets/testing/with_keyring.sh, whose keyring both use.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <set>
#include <thread>

#include "app/testing/keyring.hpp"
#include "app/testing/process_harness.hpp"
#include "app/testing/two_programs.hpp"

// A namespace of its own: the process tests are compiled together.
namespace lumbrel_app::receiving::group_flush_kill_test {
namespace {

namespace fs = std::filesystem;
using lumbrel_app::testing::have_keyring;
using lumbrel_app::testing::keyring_needed;
using lumbrel_app::testing::ProgramHome;
using lumbrel_app::testing::query;
using lumbrel_app::testing::received_item;
using lumbrel_app::testing::same_content;
using lumbrel_app::testing::value_of;
using platform::shell::testing::Json;
using Clock = std::chrono::steady_clock;

constexpr int files = 400;
constexpr std::uint64_t file_size = 256ull << 10;

std::string name_of(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "s/f%03d.bin", i);
  return name;
}

// Partial copies written whole and not yet moved: a group between its
// writes and its moves, that is, in its flush.
int whole_partial_copies(const fs::path& into) {
  int whole = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(into / ".lumbrel-partial", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    if (it->path().extension() == ".plain" && ::stat(it->path().c_str(), &st) == 0 &&
        static_cast<std::uint64_t>(st.st_size) == file_size) {
      ++whole;
    }
  }
  return whole;
}

int placed_count(const fs::path& into) {
  std::error_code ec;
  const auto n = std::distance(fs::directory_iterator(into / "s", ec), fs::directory_iterator());
  return ec ? 0 : static_cast<int>(n);
}

TEST(ReceiverKilledInAFlush, DuringAGroupsFlushEveryRowNamesItsDataAndTheNextRoundFinishes) {
  if (!have_keyring()) GTEST_SKIP() << keyring_needed;
  ProgramHome sender_home;
  ProgramHome receiver_home;
  const fs::path sent = sender_home.home() / "Set";
  const fs::path into = receiver_home.home() / "In";
  for (int i = 0; i < files; ++i) lumbrel_app::testing::write_patterned(sent / name_of(i), file_size, i + 1);
  auto sender = sender_home.start();
  const Json id = value_of(sender->invoke("send", {{"name", "Set"}, {"paths", {sent.string()}}}, std::chrono::seconds(120)));
  ASSERT_TRUE(id.is_string());
  const Json link = lumbrel_app::testing::link_when_shown(*sender, id);
  ASSERT_TRUE(link.is_string()) << "the sender made no link";
  auto receiver = receiver_home.start();
  ASSERT_TRUE(value_of(receiver->invoke("add_received",
                                        {{"text", link}, {"folder", into.string()}, {"name", "Set"},
                                         {"leftOut", Json::array()}},
                                        std::chrono::seconds(60)))
                  .is_string());

  // Late enough in the round that landed rows were written (they are, 256
  // at a time), and a group in its flush.
  bool caught = false;
  for (const auto by = Clock::now() + std::chrono::seconds(120); !caught && Clock::now() < by;) {
    caught = whole_partial_copies(into) >= 2 && placed_count(into) >= 300;
    if (!caught) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  receiver->kill9();
  ASSERT_TRUE(receiver->wait_exit());
  if (!caught) GTEST_SKIP() << "no group was seen in its flush";

  // Each landed row: a file at its place, of its size and inode, with the
  // sender's content.
  const auto rows = query(receiver_home.data_dir(), "SELECT saved_as, size, inode FROM downloaded_files");
  const auto placing = query(receiver_home.data_dir(), "SELECT saved_as FROM placing_files");
  std::set<std::string> recorded(placing.begin(), placing.end());
  for (const auto& row : rows) {
    const auto bar = row.find('|');
    const auto bar2 = row.find('|', bar + 1);
    const std::string saved = row.substr(0, bar);
    recorded.insert(saved);
    struct stat st {};
    ASSERT_EQ(::lstat((into / saved).c_str(), &st), 0) << saved << " has a row and is not at its place";
    EXPECT_EQ(std::to_string(st.st_size), row.substr(bar + 1, bar2 - bar - 1)) << saved;
    EXPECT_EQ(std::to_string(st.st_ino), row.substr(bar2 + 1)) << saved;
    EXPECT_TRUE(same_content(sent / saved, into / saved)) << saved;
  }
  int at_places = 0;
  for (int i = 0; i < files; ++i) {
    if (!fs::exists(into / name_of(i))) continue;
    ++at_places;
    EXPECT_TRUE(recorded.contains(name_of(i))) << name_of(i) << " was placed and is unknown";
  }
  std::cout << "at the kill: " << whole_partial_copies(into) << " whole partial copies, " << at_places
            << " files placed, " << rows.size() << " landed rows, " << placing.size() << " placing rows\n";
  EXPECT_LT(rows.size(), static_cast<std::size_t>(files));

  receiver = receiver_home.start();
  Json item;
  for (const auto by = Clock::now() + std::chrono::seconds(180); Clock::now() < by;) {
    item = received_item(*receiver);
    if (item.value("state", "") == "up_to_date") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(item.value("state", ""), "up_to_date") << item.dump();
  for (int i = 0; i < files; ++i) EXPECT_TRUE(same_content(sent / name_of(i), into / name_of(i))) << name_of(i);
  EXPECT_EQ(query(receiver_home.data_dir(), "SELECT count(*) FROM downloaded_files"),
            std::vector<std::string>{std::to_string(files)});
  EXPECT_EQ(query(receiver_home.data_dir(), "SELECT count(*) FROM placing_files"), std::vector<std::string>{"0"});
}

}  // namespace
}  // namespace lumbrel_app::receiving::group_flush_kill_test
