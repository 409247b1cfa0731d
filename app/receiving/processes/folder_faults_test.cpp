// Two programs on this computer, the receiver's folder tampered with while
// it receives: swapped for a link to another coffer's folder mid-download,
// and removed, then moved elsewhere. Runs under
// platform/secrets/testing/with_keyring.sh, whose keyring both use.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "app/testing/keyring.hpp"
#include "app/testing/process_harness.hpp"
#include "app/testing/two_programs.hpp"

// A namespace of its own: the process tests are compiled together.
namespace lumbrel_app::receiving::folder_faults_test {
namespace {

namespace fs = std::filesystem;
using lumbrel_app::testing::add_received;
using lumbrel_app::testing::have_keyring;
using lumbrel_app::testing::keyring_needed;
using lumbrel_app::testing::message_of;
using lumbrel_app::testing::ProgramHome;
using lumbrel_app::testing::row_once;
using lumbrel_app::testing::same_content;
using lumbrel_app::testing::value_of;
using platform::shell::testing::Child;
using platform::shell::testing::Json;
using namespace std::chrono_literals;

// Everything below `folder`, as relative names.
std::vector<std::string> names_below(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(folder)) names.push_back(e.path().lexically_relative(folder));
  // The iterator's order is unspecified; sorting lets two listings be compared with ==. Folders
  // are listed along with files, and links to folders are not entered.
  std::sort(names.begin(), names.end());
  return names;
}

Json state_once(Child& receiver, const Json& id, std::string_view state, std::chrono::seconds within = 120s) {
  // A row without a state reads as "" and does not match. Callers check the state of the returned
  // row again, which also puts the row in the failure message.
  return row_once(receiver, id, [&](const Json& r) { return r.value("state", "") == state; }, within);
}

// `program` is started from `home`, so `home` has to be declared first; members are destroyed in
// reverse order, which ends the program before its home goes.
struct Sender {
  ProgramHome home;
  std::unique_ptr<Child> program = home.start();

  // Shares `folder` as `name`: its id and link.
  std::pair<Json, Json> share(const fs::path& folder, const std::string& name) {
    auto shared = lumbrel_app::testing::share_folder(*program, folder, name);
    EXPECT_TRUE(shared.second.is_string()) << "the sender made no link";
    return shared;
  }
};

// Coffer B is received whole first and serves as the witness: while A's folder is a link to B's,
// nothing of A may turn up in B's folder. Once the real folder is back, A has to finish without
// any command from the test.
TEST(ReceivingFolderFaults, AFolderSwappedForALinkToAnotherCoffersFolderGetsNothingAndGoesOnWhenPutBack) {
  if (!have_keyring()) GTEST_SKIP() << keyring_needed;
  Sender sender;
  ProgramHome receiver_home;
  const fs::path a = sender.home.home() / "A";
  const fs::path b = sender.home.home() / "B";
  fs::create_directories(a / "small");
  for (int i = 0; i < 200; ++i) std::ofstream(a / "small" / ("f" + std::to_string(i) + ".txt")) << "a file " << i;
  // 256 MiB, so that the download lasts long enough to be caught halfway; the 200 small files
  // alone might be over too soon.
  lumbrel_app::testing::write_patterned(a / "z-large.bin", 256ull << 20);
  fs::create_directories(b);
  std::ofstream(b / "theirs.txt") << "coffer B";
  const auto [a_sent, a_link] = sender.share(a, "A");
  const auto [b_sent, b_link] = sender.share(b, "B");

  auto receiver = receiver_home.start();
  const fs::path recv = receiver_home.home() / "recv";
  const Json b_id = add_received(*receiver, b_link, recv / "Other", "B");
  ASSERT_EQ(state_once(*receiver, b_id, "up_to_date").value("state", ""), "up_to_date");
  // Taken once B is up to date, so a later difference cannot be B's own files still arriving.
  const auto other_before = names_below(recv / "Other");

  const Json a_id = add_received(*receiver, a_link, recv / "Coffer", "A");
  // Swapped once some of it came, before all of it did.
  const Json mid = row_once(*receiver, a_id, [](const Json& r) {
    // Stops at 0 < done < total, or when the coffer is already up to date, so that a fast download
    // does not use up the whole wait. Missing figures read as 0 and do not match.
    const auto done = r.value("done", std::uint64_t{0});
    return r.value("state", "") == "up_to_date" || (done > 0 && done < r.value("total", std::uint64_t{0}));
  });
  fs::rename(recv / "Coffer", recv / "Coffer.moved");
  // The target is relative to the link's own folder, so recv/Coffer leads to recv/Other. The
  // rename before it freed the name and kept what had already come.
  fs::create_directory_symlink("Other", recv / "Coffer");
  if (mid.value("state", "") == "up_to_date") GTEST_SKIP() << "it came whole before its folder could be swapped";

  const Json waiting = state_once(*receiver, a_id, "waiting");
  ASSERT_EQ(waiting.value("state", ""), "waiting") << waiting.dump();
  // The same names as before the swap: the receiver made no file or folder through the link.
  EXPECT_EQ(names_below(recv / "Other"), other_before);
  EXPECT_EQ(state_once(*receiver, b_id, "up_to_date").value("state", ""), "up_to_date");

  // Put back, the coffer goes on by itself in its own folder.
  fs::remove(recv / "Coffer");
  // The remove above took the link away, not the folder it leads to. The name has to be free
  // before the real folder can return to it.
  fs::rename(recv / "Coffer.moved", recv / "Coffer");
  const Json done = state_once(*receiver, a_id, "up_to_date", 180s);
  ASSERT_EQ(done.value("state", ""), "up_to_date") << done.dump();
  EXPECT_TRUE(same_content(a / "z-large.bin", recv / "Coffer" / "z-large.bin"));
  // Steps of 37 sample six of the small files: 0, 37, 74, 111, 148 and 185.
  for (int i = 0; i < 200; i += 37) {
    const auto name = fs::path("small") / ("f" + std::to_string(i) + ".txt");
    EXPECT_TRUE(same_content(a / name, recv / "Coffer" / name)) << name;
  }
  // The partial folder may be there during a download, but has to be gone once the coffer is up to
  // date.
  EXPECT_FALSE(fs::exists(recv / "Coffer" / ".lumbrel-partial"));
  EXPECT_EQ(names_below(recv / "Other"), other_before);
}

// The folder is deleted after a complete download, so moving the coffer has to fetch all the files
// again, not just the new one.
TEST(ReceivingFolderFaults, ARemovedFolderSaysSoAndMoveReceivesItAgainThere) {
  if (!have_keyring()) GTEST_SKIP() << keyring_needed;
  Sender sender;
  ProgramHome receiver_home;
  const fs::path sent = sender.home.home() / "Set";
  fs::create_directories(sent);
  for (int i = 0; i < 20; ++i) std::ofstream(sent / ("f" + std::to_string(i) + ".txt")) << "file " << i;
  const auto [sent_id, link] = sender.share(sent, "Set");
  auto receiver = receiver_home.start();
  const fs::path into = receiver_home.home() / "In" / "Set";
  const Json id = add_received(*receiver, link, into, "Set");
  // The first download has to be complete before the folder is removed; otherwise the test would
  // be about an interrupted one.
  ASSERT_EQ(state_once(*receiver, id, "up_to_date").value("state", ""), "up_to_date");

  fs::remove_all(into);
  // A new version finds the folder gone.
  std::ofstream(sent / "new.txt") << "a new file";
  const Json waiting = state_once(*receiver, id, "waiting", 180s);
  ASSERT_EQ(waiting.value("state", ""), "waiting") << waiting.dump();
  // The state does not tell why the coffer waits, so the words are awaited separately, for up to
  // 60 s more.
  const Json removed = row_once(*receiver, id, [](const Json& r) {
    return message_of(r) == "Its folder was removed. Choose a folder to receive it into again.";
  }, 60s);
  EXPECT_EQ(message_of(removed), "Its folder was removed. Choose a folder to receive it into again.");
  // Made again by hand, it is still not this coffer's folder.
  fs::create_directories(into);
  // With no time to wait, this looks at the state as it is now, right after the empty folder was
  // made.
  EXPECT_EQ(state_once(*receiver, id, "waiting", 0s).value("state", ""), "waiting");

  const fs::path elsewhere = receiver_home.home() / "Elsewhere";
  fs::create_directories(elsewhere);
  // "into" names the parent folder: the files are expected below it in "Set", the coffer's name.
  value_of(receiver->invoke("move_received", {{"cofferId", id}, {"into", elsewhere.string()}}, 60s));
  const Json done = state_once(*receiver, id, "up_to_date", 180s);
  ASSERT_EQ(done.value("state", ""), "up_to_date") << done.dump();
  // The 20 first files and the later one are compared with the sender's, so the new folder holds
  // the latest version whole.
  for (int i = 0; i < 20; ++i) {
    const auto name = "f" + std::to_string(i) + ".txt";
    EXPECT_TRUE(same_content(sent / name, elsewhere / "Set" / name)) << name;
  }
  EXPECT_TRUE(same_content(sent / "new.txt", elsewhere / "Set" / "new.txt"));
}

}  // namespace
}  // namespace lumbrel_app::receiving::folder_faults_test
