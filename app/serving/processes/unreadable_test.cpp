// Two programs on this computer: the sender's folder gains entries it
// cannot read, list or name (a file and a folder at mode 000, a name that is
// not UTF-8, a path longer than the system allows) and a file dated 2300,
// or a large file is made unreadable while it is being received.
// The sender publishes the rest, names each entry left out and why, and
// takes the unreadable ones in once they can be read. The sender runs
// without the capabilities that let root read whatever the modes say. Runs
// under platform/secrets/testing/with_keyring.sh, whose keyring both use.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "app/serving/processes/pair.hpp"

namespace lumbrel_app::serving {
namespace {

using namespace std::chrono_literals;

using testing::files_below;
using testing::Pair;
using testing::TooDeep;

// The sender runs without the capabilities that let root read whatever the
// modes say, so that mode 000 keeps it out as it would keep out a user.
void as_a_user(Pair& p) {
  p.sender_home.launcher() = {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search",
                              "--inh-caps=-dac_override,-dac_read_search", "--"};
}

// The problem's words once they hold every one of `parts` (the last words
// seen after `limit`).
std::string problem_with(Pair& p, const std::vector<std::string>& parts, std::chrono::seconds limit = 60s) {
  std::string words;
  testing::eventually(
      [&] {
        const auto problem = p.sender_problem();
        words = problem.is_object() ? problem.value("message", "") : "";
        for (const auto& part : parts) {
          if (words.find(part) == std::string::npos) return false;
        }
        return true;
      },
      limit);
  return words;
}

TEST(EntriesLeftOut, TheRestIsPublishedAndEachOneNamedWithWhy) {
  if (!lumbrel_app::testing::have_keyring()) GTEST_SKIP() << lumbrel_app::testing::keyring_needed;
  Pair p;
  as_a_user(p);
  std::filesystem::create_directories(p.sent / "a");
  std::ofstream(p.sent / "a" / "kept.txt") << "kept";
  std::ofstream(p.sent / "changed.txt") << "first";
  // Unreadable from the first pass on.
  std::ofstream(p.sent / "early-secret.txt") << "not yet";
  std::filesystem::permissions(p.sent / "early-secret.txt", std::filesystem::perms::none);
  ASSERT_TRUE(p.send_and_receive());
  auto readable = files_below(p.sent);
  readable.erase("early-secret.txt");
  p.converges_on(readable);
  EXPECT_NE(problem_with(p, {"\"early-secret.txt\" (Lumbrel may not read it)"}), "");

  // Entries it cannot read, list or name, beside a change it can publish.
  std::ofstream(p.sent / "secret.bin") << "secret";
  std::filesystem::permissions(p.sent / "secret.bin", std::filesystem::perms::none);
  std::filesystem::create_directories(p.sent / "locked");
  std::ofstream(p.sent / "locked" / "inside.txt") << "inside";
  std::filesystem::permissions(p.sent / "locked", std::filesystem::perms::none);
  std::ofstream(p.sent / "weird\xE9.txt") << "latin-1 name";
  const TooDeep deep(p.sent);
  std::ofstream(p.sent / "future.txt") << "dated 2300";
  const struct timespec year_2300[2] = {{10'413'792'000, 0}, {10'413'792'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (p.sent / "future.txt").c_str(), year_2300, 0), 0);
  std::ofstream(p.sent / "changed.txt") << "second";

  readable["future.txt"] = p.sent / "future.txt";
  p.converges_on(readable);
  const std::string words = problem_with(p, {"\"secret.bin\" (Lumbrel may not read it)",
                                             "\"locked\" (Lumbrel may not read it)",
                                             "\"weird\\x{e9}.txt\" (its name is not valid UTF-8 text)",
                                             "\"" + deep.shown() + "\" (its path is longer than this system allows)",
                                             "\"early-secret.txt\" (Lumbrel may not read it)"});
  EXPECT_NE(words.find("weird\\x{e9}.txt"), std::string::npos) << words;
  struct stat future {};
  ASSERT_EQ(::stat((p.into / "future.txt").c_str(), &future), 0);
  EXPECT_EQ(future.st_mtim.tv_sec, 10'413'792'000);

  // Readable again: taken in at the next pass, named no more.
  std::filesystem::permissions(p.sent / "secret.bin", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::permissions(p.sent / "locked", std::filesystem::perms::owner_all);
  std::filesystem::permissions(p.sent / "early-secret.txt", std::filesystem::perms::owner_read);
  readable["secret.bin"] = p.sent / "secret.bin";
  readable["locked/inside.txt"] = p.sent / "locked" / "inside.txt";
  readable["early-secret.txt"] = p.sent / "early-secret.txt";
  p.converges_on(readable);
  EXPECT_TRUE(testing::eventually([&] {
    const std::string now = p.sender_problem().is_object() ? p.sender_problem().value("message", "") : "";
    return now.find("secret") == std::string::npos && now.find("locked") == std::string::npos &&
           now.find("weird") != std::string::npos;
  })) << p.sender_problem().dump();
  EXPECT_EQ(lumbrel_app::testing::reader_has(*p.sender, p.id, "all").value("has", ""), "all");
}

// A large file first in the coffer's order made unreadable while it is
// arriving: the receiver is held still (SIGSTOP) once part of the file is in
// its partial copy, so the mode changes mid-transfer however fast the
// machine is.
TEST(EntriesLeftOut, ALargeFileMadeUnreadableWhileItArrivesHoldsBackNothingElse) {
  if (!lumbrel_app::testing::have_keyring()) GTEST_SKIP() << lumbrel_app::testing::keyring_needed;
  Pair p;
  as_a_user(p);
  lumbrel_app::testing::write_patterned(p.sent / "a-large.bin", 128ull << 20);
  for (int i = 0; i < 20; ++i) std::ofstream(p.sent / ("small-" + std::to_string(10 + i) + ".txt")) << "small " << i;
  const auto all = files_below(p.sent);
  ASSERT_TRUE(p.send_and_receive());

  ASSERT_TRUE(testing::eventually([&] { return p.largest_partial() > 0; }, 180s))
      << "no partial copy of the large file; state " << p.receiver_state();
  ASSERT_EQ(::kill(p.receiver->pid(), SIGSTOP), 0);
  std::filesystem::permissions(p.sent / "a-large.bin", std::filesystem::perms::none);
  const std::string words = problem_with(p, {"\"a-large.bin\" (Lumbrel may not read it)"}, 120s);
  ASSERT_EQ(::kill(p.receiver->pid(), SIGCONT), 0);
  EXPECT_NE(words.find("\"a-large.bin\" (Lumbrel may not read it)"), std::string::npos) << words;

  // Every other file lands and the version without the large file is whole
  // (the readers list says so). A whole copy the receiver got before the
  // change may stay, as files of earlier versions do; it is never a wrong byte.
  auto readable = all;
  readable.erase("a-large.bin");
  const auto every_readable_file = [&] {
    const auto got = files_below(p.into);
    for (const auto& [rel, path] : readable) {
      const auto it = got.find(rel);
      if (it == got.end() || !lumbrel_app::testing::same_content(path, it->second)) return false;
    }
    return p.receiver_state() == "up_to_date";
  };
  EXPECT_TRUE(testing::eventually(every_readable_file, 180s)) << p.receiver_state();
  EXPECT_EQ(lumbrel_app::testing::reader_has(*p.sender, p.id, "all", 180s).value("has", ""), "all");
  if (std::filesystem::exists(p.into / "a-large.bin")) {
    std::filesystem::permissions(p.sent / "a-large.bin", std::filesystem::perms::owner_read);
    EXPECT_TRUE(lumbrel_app::testing::same_content(p.sent / "a-large.bin", p.into / "a-large.bin"));
  }

  // Readable again: it comes, byte-identical, and is named no more.
  std::filesystem::permissions(p.sent / "a-large.bin", std::filesystem::perms::owner_read);
  p.converges_on(all, 180s);
  EXPECT_TRUE(testing::eventually([&] {
    const auto problem = p.sender_problem();
    return !problem.is_object() || problem.value("message", "").find("a-large.bin") == std::string::npos;
  })) << p.sender_problem().dump();
  EXPECT_EQ(lumbrel_app::testing::reader_has(*p.sender, p.id, "all").value("has", ""), "all");
}

}  // namespace
}  // namespace lumbrel_app::serving
