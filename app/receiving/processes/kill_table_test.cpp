// Two programs on this computer: the receiver is killed (kill -9) at one
// point of a round of 300 small files (and a large one), or within its stop
// grace, or lets the grace run out; it is started again, and
// the sender then changes a file placed in that window. Every case ends with
// the changed file received, every file of the version at its place, one
// landed row per file and no placing row left, and "up_to_date" only then.
// Also: a file of the receiver's own at a place the next version changes is
// left as it is, and the coffer says how many and why instead of up to date.
// Runs under platform/secrets/testing/with_keyring.sh, whose keyring both use.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

#include "app/testing/keyring.hpp"
#include "app/testing/process_harness.hpp"
#include "app/testing/two_programs.hpp"

// A namespace of its own: the process tests are compiled together.
namespace lumbrel_app::receiving::kill_table_test {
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
using platform::shell::testing::Child;
using platform::shell::testing::Json;
using Clock = std::chrono::steady_clock;

constexpr int small_files = 300;
constexpr std::uint64_t small_size = 128ull << 10;
constexpr std::uint64_t large_size = 128ull << 20;
// Named to come after the small files, so that some are placed before it.
const std::string large_name = "z-large.bin";

std::string small_name(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "s/f%03d.bin", i);
  return name;
}

// The coffer's files now at their places in `into` (not its own folders).
std::set<std::string> placed(const fs::path& into) {
  std::set<std::string> names;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(into, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name == ".lumbrel-partial" || name == ".lumbrel-received") {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file(ec)) names.insert(it->path().lexically_relative(into).generic_string());
  }
  return names;
}

// The largest file growing inside the partial folder.
std::uint64_t largest_partial(const fs::path& into) {
  std::uint64_t most = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(into / ".lumbrel-partial", ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) most = std::max<std::uint64_t>(most, it->file_size(ec));
  }
  return most;
}

// A sender with its coffer and a receiver that has begun receiving it.
struct Pair {
  ProgramHome sender_home;
  ProgramHome receiver_home;
  fs::path sent = sender_home.home() / "Set";
  fs::path into = receiver_home.home() / "In";
  std::unique_ptr<Child> sender;
  std::unique_ptr<Child> receiver;
  Json id;

  // What both programs wrote to standard error and where their threads
  // stand, shown when one of them does not answer or does not come back:
  // their homes go with the test.
  std::string logs() const {
    std::string all = "\n--- sender:\n" + sender_home.stderr_of(1) + "\n--- receiver:\n" +
                      receiver_home.stderr_of(1) + "\n--- receiver, started again:\n" + receiver_home.stderr_of(2);
    if (sender) all += "\n--- the sender's threads:\n" + sender->thread_stacks();
    if (receiver) all += "\n--- the receiver's threads:\n" + receiver->thread_stacks();
    return all;
  }
  void share() {
    sender_home.env()["LUMBREL_LOG"] = "info";
    receiver_home.env()["LUMBREL_LOG"] = "info";
    sender = sender_home.start();
    id = value_of(sender->invoke("send", {{"name", "Set"}, {"paths", {sent.string()}}}, std::chrono::seconds(120)));
    ASSERT_TRUE(id.is_string()) << logs();
  }
  void receive() {
    const Json link = lumbrel_app::testing::link_when_shown(*sender, id);
    ASSERT_TRUE(link.is_string()) << "the sender made no link";
    receiver = receiver_home.start();
    ASSERT_TRUE(value_of(receiver->invoke("add_received",
                                          {{"text", link}, {"folder", into.string()}, {"name", "Set"},
                                           {"leftOut", Json::array()}},
                                          std::chrono::seconds(60)))
                    .is_string())
        << logs();
  }
  // Every file of the sender's folder is at its place with its content.
  void expect_same_files() {
    std::set<std::string> want;
    for (const auto& e : fs::recursive_directory_iterator(sent)) {
      if (e.is_regular_file()) want.insert(fs::relative(e.path(), sent).generic_string());
    }
    EXPECT_EQ(placed(into), want);
    for (const auto& name : want) EXPECT_TRUE(same_content(sent / name, into / name)) << name;
  }
};

enum class Moment { BeforePlacing, DuringBatch, AfterBatch, DuringLarge };

// Quit asked (SIGTERM) first: then kill -9 within its stop grace, or the
// grace runs out and the round is dropped.
enum class Quit { No, KillInGrace, GraceRunsOut };

struct KillCase {
  const char* name;
  Moment moment;
  bool with_large;
  Quit quit;
};

class ReceiverKilledAt : public ::testing::TestWithParam<KillCase> {};

TEST_P(ReceiverKilledAt, AFilePlacedInTheWindowIsUpdatedByTheNextVersion) {
  if (!have_keyring()) GTEST_SKIP() << keyring_needed;
  const KillCase& c = GetParam();
  Pair p;
  for (int i = 0; i < small_files; ++i) lumbrel_app::testing::write_patterned(p.sent / small_name(i), small_size, i + 1);
  if (c.with_large) lumbrel_app::testing::write_patterned(p.sent / large_name, large_size, 999);
  const int all_files = small_files + (c.with_large ? 1 : 0);
  ASSERT_NO_FATAL_FAILURE(p.share());
  ASSERT_NO_FATAL_FAILURE(p.receive());

  // The moment is watched for in the received folder and the list's row.
  bool caught = false;
  std::set<std::string> at_kill;
  const auto by = Clock::now() + std::chrono::seconds(120);
  while (!caught && Clock::now() < by) {
    const Json item = received_item(*p.receiver);
    const auto now = placed(p.into);
    const int n = static_cast<int>(now.size()) - (now.contains(large_name) ? 1 : 0);
    const bool downloading = item.value("state", "") == "downloading";
    switch (c.moment) {
      case Moment::BeforePlacing: caught = downloading && item.value("total", std::uint64_t{0}) > 0 && now.empty(); break;
      case Moment::DuringBatch: caught = n > 0 && n < small_files; break;
      case Moment::AfterBatch: caught = n == small_files; break;
      case Moment::DuringLarge:
        caught = !now.contains(large_name) && largest_partial(p.into) > small_size * 8;
        break;
    }
    if (item.value("state", "") == "up_to_date") break;
    if (!caught) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  bool in_grace = false;
  if (caught && c.quit != Quit::No) {
    // The sender stands still, so the round cannot end by itself: quit is
    // asked and the round is given its grace.
    p.sender->signal(SIGSTOP);
    p.receiver->signal(SIGTERM);
    in_grace = !p.receiver->wait_exit(std::chrono::seconds(1));
    if (c.quit == Quit::GraceRunsOut) {
      EXPECT_EQ(p.receiver->wait_exit(std::chrono::seconds(60)).value_or(-1), 0);
    }
  }
  if (!caught || c.quit != Quit::GraceRunsOut) p.receiver->kill9();
  ASSERT_TRUE(p.receiver->wait_exit());
  if (caught && c.quit != Quit::No) p.sender->signal(SIGCONT);
  at_kill = placed(p.into);
  const auto rows_at_kill = query(p.receiver_home.data_dir(), "SELECT path FROM downloaded_files");
  const auto placing_at_kill = query(p.receiver_home.data_dir(), "SELECT saved_as FROM placing_files");
  std::cout << c.name << ": moment " << (caught ? "caught" : "missed") << (c.quit == Quit::No ? "" : in_grace ? ", in the grace" : ", ended within 1 s of quit")
            << "; " << at_kill.size() << " files placed, " << rows_at_kill.size() << " landed rows, "
            << placing_at_kill.size() << " placing rows\n";
  if (!caught) GTEST_SKIP() << "the round passed the moment before it was seen";

  // Every file placed is recorded as landed or as placing.
  const std::set<std::string> landed(rows_at_kill.begin(), rows_at_kill.end());
  const std::set<std::string> placing(placing_at_kill.begin(), placing_at_kill.end());
  std::string changed;
  for (const auto& name : at_kill) {
    EXPECT_TRUE(landed.contains(name) || placing.contains(name)) << name << " was placed and is unknown";
    if (changed.empty() && !landed.contains(name)) changed = name;
  }
  // Changed: a file placed and not yet landed when there is one, else the
  // last one placed, else one not placed.
  if (changed.empty()) changed = at_kill.empty() ? small_name(0) : *at_kill.rbegin();

  p.receiver = p.receiver_home.start();
  Json item = wait_for_state(*p.receiver, "up_to_date", std::chrono::seconds(180));
  ASSERT_EQ(item.value("state", ""), "up_to_date") << item.dump() << p.logs();
  p.expect_same_files();
  EXPECT_EQ(query(p.receiver_home.data_dir(), "SELECT count(*) FROM downloaded_files"),
            std::vector<std::string>{std::to_string(all_files)});

  // The sender changes the file; the receiver follows with it.
  const auto size = changed == large_name ? large_size : small_size;
  lumbrel_app::testing::write_patterned(p.sent / changed, size, 5000);
  const auto arrived_by = Clock::now() + std::chrono::seconds(120);
  while (!same_content(p.sent / changed, p.into / changed) && Clock::now() < arrived_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  item = wait_for_state(*p.receiver, "up_to_date");
  EXPECT_EQ(item.value("state", ""), "up_to_date") << item.dump();
  EXPECT_TRUE(item["message"].is_null()) << item.dump();
  EXPECT_TRUE(same_content(p.sent / changed, p.into / changed)) << changed << " kept its old content";
  p.expect_same_files();
  EXPECT_EQ(query(p.receiver_home.data_dir(), "SELECT count(*) FROM downloaded_files"),
            std::vector<std::string>{std::to_string(all_files)});
  EXPECT_EQ(query(p.receiver_home.data_dir(), "SELECT count(*) FROM placing_files"), std::vector<std::string>{"0"});
  EXPECT_EQ(reader_has(*p.sender, p.id, "all").value("has", ""), "all");
}

INSTANTIATE_TEST_SUITE_P(
    Moments, ReceiverKilledAt,
    ::testing::Values(KillCase{"BeforeTheBatchIsPlaced", Moment::BeforePlacing, false, Quit::No},
                      KillCase{"DuringTheBatch", Moment::DuringBatch, false, Quit::No},
                      KillCase{"AfterTheBatchIsPlaced", Moment::AfterBatch, false, Quit::No},
                      KillCase{"DuringALargeFile", Moment::DuringLarge, true, Quit::No},
                      KillCase{"InTheStopGraceOfTheBatch", Moment::DuringBatch, false, Quit::KillInGrace},
                      KillCase{"InTheStopGraceOfALargeFile", Moment::DuringLarge, true, Quit::KillInGrace},
                      KillCase{"WhenTheStopGraceRunsOut", Moment::DuringBatch, false, Quit::GraceRunsOut}),
    [](const ::testing::TestParamInfo<KillCase>& param) { return std::string(param.param.name); });

TEST(FilesOfTheUsers, AreLeftAsTheyAreAndTheCofferSaysHowManyAndWhy) {
  if (!have_keyring()) GTEST_SKIP() << keyring_needed;
  Pair p;
  fs::create_directories(p.sent);
  std::ofstream(p.sent / "a.txt") << "first a";
  std::ofstream(p.sent / "b.txt") << "first b";
  ASSERT_NO_FATAL_FAILURE(p.share());
  ASSERT_NO_FATAL_FAILURE(p.receive());
  Json item = wait_for_state(*p.receiver, "up_to_date");
  ASSERT_EQ(item.value("state", ""), "up_to_date") << item.dump();
  ASSERT_EQ(reader_has(*p.sender, p.id, "all").value("has", ""), "all");

  // The user edits b.txt and puts a c.txt of their own; the sender's next
  // version changes a.txt and b.txt and adds c.txt.
  std::ofstream(p.into / "b.txt") << "the user's own b";
  std::ofstream(p.into / "c.txt") << "the user's own c";
  std::ofstream(p.sent / "a.txt") << "second a, longer";
  std::ofstream(p.sent / "b.txt") << "second b, longer";
  std::ofstream(p.sent / "c.txt") << "the sender's c";
  // The changes may come as more than one version; the last one counts both.
  // Files kept only because they are the user's own leave it up to date, and say so.
  const std::string words = "2 files of yours were kept as they are.";
  const auto by = Clock::now() + std::chrono::seconds(120);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    item = received_item(*p.receiver);
  } while (item["message"] != words && Clock::now() < by);
  EXPECT_EQ(item.value("state", ""), "up_to_date") << item.dump();
  EXPECT_EQ(item["message"], words) << item.dump();
  EXPECT_TRUE(same_content(p.sent / "a.txt", p.into / "a.txt"));
  std::ifstream b(p.into / "b.txt"), c(p.into / "c.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(b), {}), "the user's own b");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(c), {}), "the user's own c");
  const Json row = reader_has(*p.sender, p.id, "all");
  EXPECT_EQ(row.value("has", ""), "all") << row.dump();
  // It stays so, and the user's files stay theirs.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(received_item(*p.receiver).value("state", ""), "up_to_date");
  std::ifstream b2(p.into / "b.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(b2), {}), "the user's own b");
}

}  // namespace
}  // namespace lumbrel_app::receiving::kill_table_test
