/*
 * Calls the send commands through the command table with a scripted shell, then checks the JSON
 * answers, the progress messages, the events and the rows in the store. The fixture registers the
 * commands and points HOME at a folder of its own, which lets the refusal of a whole home folder
 * be reached. Refusals are checked together with what they must leave alone: no new row, no event
 * and no changed file. The sends here all end in a refusal, and the rules for names are tested by
 * calling the core check directly.
 */
#include "app/send/send_commands.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "app/send/make.hpp"
#include "lumbrel-core/share/send_checks/send_checks.hpp"
#include "app/testing/call_command.hpp"
#include "app/testing/fakes.hpp"
#include "lumbrel-core/names/names.hpp"
#include "platform/fs/testing/special_files.hpp"

namespace lumbrel_app::send {
namespace {

namespace fs = std::filesystem;
using platform::shell::Json;
using state::CofferId;

// The table must be filled before a test makes its first call, and HOME must be set before a
// command reads it. setenv acts on the whole process, so each fixture sets it again to its own
// folder.
struct SendCommandsTest : ::testing::Test, testing::CommandFixture {
  SendCommandsTest() {
    add_send_commands(table);
    fs::create_directories(dir / "home");
    ::setenv("HOME", (dir / "home").c_str(), 1);
  }
};

TEST_F(SendCommandsTest, MeasureReportsEveryFiveHundredFilesThenAnswers) {
  const fs::path root = dir / "home" / "Big";
  fs::create_directories(root / "deep");
  // i runs from 0 to 1498. Even numbers land in the root and odd ones in "deep", with two bytes
  // each, which makes 1499 files and 2998 bytes over two levels.
  for (int i = 0; i < 1499; ++i) std::ofstream(root / (i % 2 ? "deep" : ".") / ("f" + std::to_string(i))) << "ab";
  // Neither this file nor the link below may add to the count: the totals stay at exactly 1499 and
  // 2998.
  std::ofstream(root / ".DS_Store") << "skipped";
  fs::create_symlink(root / "f0", root / "link");
  const Json channel = {{"$channel", 7}};
  auto [ok, totals] = call("measure", {{"path", root.string()}, {"soFar", channel}});
  ASSERT_TRUE(ok) << totals.dump();
  EXPECT_EQ(totals.dump(), "{\"files\":1499,\"bytes\":2998}");
  const auto progress = shell->channel_messages(channel);
  // 1499 files hold two full steps of 500. The last 499 bring no message of their own and show up
  // just in the answer.
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0].dump(), "{\"files\":500,\"bytes\":1000}");
  EXPECT_EQ(progress[1].dump(), "{\"files\":1000,\"bytes\":2000}");

  // Nothing there measures as nothing; one file is one file, with no progress.
  EXPECT_EQ(call("measure", {{"path", (dir / "none").string()}, {"soFar", {{"$channel", 8}}}}).second.dump(),
            "{\"files\":0,\"bytes\":0}");
  EXPECT_EQ(call("measure", {{"path", (root / "f0").string()}, {"soFar", {{"$channel", 9}}}}).second.dump(),
            "{\"files\":1,\"bytes\":2}");
  EXPECT_TRUE(shell->channel_messages(Json{{"$channel", 9}}).empty());
  // Refused while the arguments are decoded, so the walk does not begin.
  auto [no_channel, why] = call("measure", {{"path", "/x"}});
  EXPECT_FALSE(no_channel);
  EXPECT_EQ(why, "invalid args `soFar` for command `measure`: command measure missing required key soFar");
}

TEST_F(SendCommandsTest, AnUnreadableFolderIsLeftOutOfTheCount) {
  if (::geteuid() == 0) GTEST_SKIP() << "every folder is readable to root";
  const fs::path root = dir / "home" / "Mixed";
  fs::create_directories(root / "closed");
  std::ofstream(root / "open.txt") << "abc";
  std::ofstream(root / "closed" / "hidden.txt") << "abcdef";
  // Without any rights the folder cannot be listed, so the walk meets a failure in the middle of
  // its work.
  fs::permissions(root / "closed", fs::perms::none);
  auto [ok, totals] = call("measure", {{"path", root.string()}, {"soFar", {{"$channel", 1}}}});
  // The rights come back before the first assert, which could otherwise end the test with the
  // folder still closed.
  fs::permissions(root / "closed", fs::perms::owner_all);
  ASSERT_TRUE(ok);
  // The 3 bytes of open.txt are counted and the 6 of hidden.txt are not, and the call still
  // succeeds.
  EXPECT_EQ(totals.dump(), "{\"files\":1,\"bytes\":3}");
}

TEST_F(SendCommandsTest, ChoosingPathsThroughThePicker) {
  // The scripted results are used up in order, one for each call. The first stands for a picker
  // closed without a choice. The second holds a plain path, a URL with an escaped space, and a URL
  // on another host, which is dropped from the answer.
  shell->script_picks({std::nullopt,
                       std::vector<fs::path>{"/home/ann/a", "file:///home/ann/b%20c", "file://far/share/x"}});
  EXPECT_EQ(call("choose_paths", {{"pick", "folders"}}), (std::pair<bool, Json>{true, Json::array()}));
  EXPECT_EQ(call("choose_paths", {{"pick", "files"}}),
            (std::pair<bool, Json>{true, Json::array({"/home/ann/a", "/home/ann/b c"})}));
  const auto picks = shell->picks();
  ASSERT_EQ(picks.size(), 2u);
  EXPECT_EQ(picks[0].kind, platform::shell::PickKind::folders);
  EXPECT_EQ(picks[1].kind, platform::shell::PickKind::files);
  EXPECT_EQ(picks[0].title, "Choose what to send");
  EXPECT_FALSE(picks[0].start_folder);
  // An unknown name is refused while decoding, before a picker would be opened.
  auto [ok, why] = call("choose_paths", {{"pick", "both"}});
  EXPECT_FALSE(ok);
  EXPECT_EQ(why, "invalid args `pick` for command `choose_paths`: unknown variant `both`, expected one of `files`, "
                 "`folders`");
}

TEST_F(SendCommandsTest, CheckSendAnswersInOrderAndRefusesBadIds) {
  const fs::path a = dir / "home" / "A";
  fs::create_directories(a);
  // The same path is given twice. The first is fine and the second is refused, so a path is also
  // judged against those before it in the same call, not just against "chosen".
  auto [ok, verdicts] = call("check_send", {{"paths", {a.string(), a.string()}}, {"chosen", Json::array()}});
  ASSERT_TRUE(ok) << verdicts.dump();
  ASSERT_EQ(verdicts.size(), 2u);
  EXPECT_EQ(verdicts[0]["kind"], "fine");
  EXPECT_EQ(verdicts[1]["why"], "\u201cA\u201d is in the list already.");
  EXPECT_EQ(call("check_send", {{"paths", Json::array()}, {"chosen", Json::array()}, {"cofferId", nullptr}}),
            (std::pair<bool, Json>{true, Json::array()}));
  const std::string id = testing::fresh_coffer_id().to_hex();
  // One digit too few, one too many, and the right length with a letter that is not a hex digit.
  for (const std::string& bad : {id.substr(1), id + "a", "g" + id.substr(1)}) {
    EXPECT_EQ(call("check_send", {{"paths", Json::array()}, {"chosen", Json::array()}, {"cofferId", bad}}),
              (std::pair<bool, Json>{false, "not a coffer id"}));
  }
}

TEST_F(SendCommandsTest, SendRefusesAnEmptyChoiceFirst) {
  // The name is empty as well, so the answer shows which of the two checks comes first.
  EXPECT_EQ(call("send", {{"name", ""}, {"paths", Json::array()}}),
            (std::pair<bool, Json>{false, "Choose something to send first."}));
  EXPECT_EQ(shell->count("coffers-changed"), 0u);
}

TEST_F(SendCommandsTest, LinkingMorePathsToACoffer) {
  const auto c = add_owned("Photos");
  const fs::path a = dir / "home" / "A", b = dir / "home" / "B";
  fs::create_directories(a);
  fs::create_directories(b);
  const std::string hex = c.coffer_id.to_hex();
  const auto link = [&](std::vector<std::string> paths) {
    return call("link_paths", {{"cofferId", hex}, {"paths", paths}});
  };
  // The second is refused: neither is stored.
  EXPECT_EQ(link({a.string(), (dir / "home").string()}),
            (std::pair<bool, Json>{false, "Your whole home folder cannot be sent. Choose folders inside it."}));
  EXPECT_TRUE(state->store->list_linked_entries(c.coffer_id).value().empty());
  EXPECT_EQ(shell->count("coffer-changed"), 0u);

  // A running share lets the test count how often it is told of new entries: a link that succeeds
  // must notify it once.
  auto running = std::make_shared<testing::FakeRunning>();
  set_sharing(c.coffer_id, state::Running{running});
  EXPECT_EQ(link({a.string()}), (std::pair<bool, Json>{true, nullptr}));
  const auto entries = state->store->list_linked_entries(c.coffer_id).value();
  ASSERT_EQ(entries.size(), 1u);
  // A path linked to an existing coffer is not a top entry, even when it is a folder and the only
  // entry there.
  EXPECT_FALSE(entries[0].at_top);
  EXPECT_EQ(running->notifies(), 1);
  EXPECT_EQ(shell->count("coffer-changed"), 1u);
  EXPECT_EQ(link({a.string()}), (std::pair<bool, Json>{false, "\u201cA\u201d is in the list already."}));
  // Linking nothing succeeds and still emits, which takes the count from 1 to 2.
  EXPECT_EQ(link({}), (std::pair<bool, Json>{true, nullptr}));
  EXPECT_EQ(shell->count("coffer-changed"), 2u);

  set_sharing(c.coffer_id, state::Busy{"Renaming\u2026"});
  // B is not in the list yet, so the refusal can come from the Busy entry alone and not from a
  // duplicate.
  EXPECT_EQ(link({b.string()}), (std::pair<bool, Json>{false, std::string(kBeingChanged)}));
  EXPECT_EQ(state->store->list_linked_entries(c.coffer_id).value().size(), 1u);
  // The id is well formed but belongs to no coffer, so it passes the parser and fails at the
  // lookup.
  EXPECT_EQ(call("link_paths", {{"cofferId", testing::fresh_coffer_id().to_hex()}, {"paths", Json::array()}}),
            (std::pair<bool, Json>{false, "that coffer is not on this device any more"}));
}

// Every name under `root`, with its size: what a refused command must leave as it was.
std::vector<std::pair<std::string, std::uintmax_t>> listing(const fs::path& root) {
  std::vector<std::pair<std::string, std::uintmax_t>> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // is_regular_file follows links, so is_symlink has to be asked as well. Folders, links, pipes
    // and sockets are listed with size 0, because file_size can fail on what is not a regular
    // file.
    out.emplace_back(e.path().string(), e.is_regular_file() && !e.is_symlink() ? e.file_size() : 0);
  }
  // Directory iteration has no fixed order; without sorting, two listings of an unchanged folder
  // could differ.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(SendCommandsTest, BadPathsAreRefusedBeforeAnythingIsWritten) {
  using namespace std::string_literals;
  const fs::path home = dir / "home";
  fs::create_directories(home / "Photos");
  fs::create_directories(home / ".ssh");
  std::ofstream(home / ".ssh" / "id_key") << "secret";
  std::ofstream(home / "Photos" / "a.jpg") << "abc";
  // The target is an ordinary folder, so what gets refused is the link itself and not the place it
  // leads to.
  fs::create_directory_symlink(home / "Photos", home / "link");
  platform::fs::testing::make_fifo(home / "pipe");
  platform::fs::testing::make_socket_file(home / "sock");
  // A lone byte E9 is not valid UTF-8. It appears once in a file's own name and once in the name
  // of a folder above a file, because the two cases are refused in different words.
  std::ofstream(home / "weird\xE9.txt"s) << "x";
  fs::create_directories(home / "caf\xE9"s);
  std::ofstream(home / "caf\xE9"s / "menu.txt") << "x";
  const std::string link = (home / "link").string();
  const std::string shortcut = "\u201clink\u201d is a shortcut. Choose what it points to instead.";
  const std::string nul(lumbrel_core::share::send_checks::nul_in_path_sentence);
  struct Case {
    std::string path;
    std::string why;
  };
  // For the system, "link/" and "link/." mean the folder behind the link, yet the refusal must
  // still see the link. The s suffix keeps the bytes after \0, where a plain C string would end.
  // Cut at its NUL, the second such path would name Photos, an ordinary folder, so the refusal
  // shows that the full text was looked at.
  const std::vector<Case> cases = {
      {link + "/", shortcut},
      {link + "/.", shortcut},
      {link + "//./", shortcut},
      {(home / "Photos").string() + "/../link", "\u201clink\u201d is not a full path."},
      {(home / "Stuff").string() + "\0/x"s, nul},
      {(home / "Photos").string() + "\0/../../.ssh"s, nul},
      {(home / "pipe").string(), "\u201cpipe\u201d is neither a file nor a folder and cannot be sent."},
      {(home / "sock").string() + "/", "\u201csock\u201d is neither a file nor a folder and cannot be sent."},
      // In the words of the walk, the bytes shown escaped.
      {(home / "weird\xE9.txt"s).string(),
       "\u201cweird\\x{e9}.txt\u201d cannot be sent: its name is not valid UTF-8 text. Rename it first."},
      {(home / "caf\xE9"s / "menu.txt").string(),
       "\u201c" + (home / "caf").string() +
           "\\x{e9}/menu.txt\u201d cannot be sent: the name of a folder above it is not valid UTF-8 text. Rename "
           "that folder first."},
  };
  const auto coffer = add_owned("Mine");
  // Taken after the coffer is added, so that its own files belong to the state that must not
  // change.
  const auto data_before = listing(data_dir);
  const auto coffers_before = state->store->list_owned_coffers().value().size();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    // check_send itself succeeds and carries the refusal inside the verdict. send and link_paths
    // must reject with the same words, as they judge the paths themselves and do not rely on an
    // earlier check.
    auto [judged, verdicts] = call("check_send", {{"paths", {k.path}}, {"chosen", Json::array()}});
    ASSERT_TRUE(judged) << verdicts.dump();
    EXPECT_EQ(verdicts[0]["kind"], "refuse");
    EXPECT_EQ(verdicts[0]["why"], k.why);
    EXPECT_EQ(verdicts[0]["path"], k.path);  // the path as it was given
    EXPECT_EQ(call("send", {{"name", "Trip"}, {"paths", {k.path}}}), (std::pair<bool, Json>{false, k.why}));
    EXPECT_EQ(call("link_paths", {{"cofferId", coffer.coffer_id.to_hex()}, {"paths", {k.path}}}),
              (std::pair<bool, Json>{false, k.why}));
    // Compared inside the loop, so a stray write is reported under the path that caused it.
    EXPECT_EQ(listing(data_dir), data_before);
    EXPECT_EQ(state->store->list_owned_coffers().value().size(), coffers_before);
    EXPECT_TRUE(state->store->list_linked_entries(coffer.coffer_id).value().empty());
  }
  EXPECT_EQ(shell->count("coffers-changed"), 0u);
  EXPECT_EQ(shell->count("coffer-changed"), 0u);

  // Measuring counts what a pass would walk: not through a link, not a shorter path.
  EXPECT_EQ(call("measure", {{"path", link + "/"}, {"soFar", {{"$channel", 1}}}}).second.dump(),
            "{\"files\":0,\"bytes\":0}");
  // Up to its NUL the path names .ssh, which holds one file, so a count in place of the refusal
  // would show that the path had been cut short.
  EXPECT_EQ(call("measure", {{"path", (home / ".ssh").string() + "\0"s}, {"soFar", {{"$channel", 2}}}}),
            (std::pair<bool, Json>{false, nul}));

  // Controls and direction marks are names like others here: judged, not mangled.
  fs::create_directories(home / "in\x01side\u202e");
  auto [ok, fine] = call("check_send", {{"paths", {(home / "in\x01side\u202e").string() + "/"}}, {"chosen", Json::array()}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(fine[0]["kind"], "fine");
  EXPECT_EQ(fine[0]["name"], "in\x01side\u202e");

  // A trailing separator on a real folder is stored without it.
  EXPECT_EQ(call("link_paths", {{"cofferId", coffer.coffer_id.to_hex()}, {"paths", {(home / "Photos").string() + "/."}}}),
            (std::pair<bool, Json>{true, nullptr}));
  const auto entries = state->store->list_linked_entries(coffer.coffer_id).value();
  ASSERT_EQ(entries.size(), 1u);
  // Compared as native text, because the ending must be gone from the stored characters and not
  // just from their meaning.
  EXPECT_EQ(entries[0].path.native(), (home / "Photos").native());
  EXPECT_EQ(entries[0].name, "Photos");
}

TEST_F(SendCommandsTest, ChoosingAPathWhoseNameIsNotUtf8IsRefused) {
  // A bad byte behind a usable first item, a NUL, and an escape that turns into a bad byte once
  // decoded. The length 15 keeps the NUL: "/home/ann/nul" takes 13 bytes, then come \0 and x. In
  // the first pick the good item is not answered either, since one bad name refuses the whole
  // choice.
  shell->script_picks({std::vector<fs::path>{"/home/ann/a", std::string("/home/ann/bad\xff")},
                       std::vector<fs::path>{std::string("/home/ann/nul\0x", 15)},
                       std::vector<fs::path>{"file:///home/ann/b%FF"}});
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(call("choose_paths", {{"pick", "folders"}}),
              (std::pair<bool, Json>{false, "Lumbrel cannot use this folder's name. Choose another folder."}))
        << i;
  }
}

TEST(SendNames, WordsOfARefusedName) {
  const std::string composed(60, 'a');
  std::string decomposed;
  for (int i = 0; i < 60; ++i) decomposed += "e\u0301";  // 60 characters once composed
  const std::vector<std::string> others = {"Holiday"};
  // The limit counts composed characters: "e" with its accent is two code points but one
  // character, so 120 code points pass as 60 and one more "e" makes 61. Names are compared trimmed
  // and without case, which is how "  holiDAY " meets "Holiday".
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"   ", "Give it a name first."},
      {composed, std::nullopt},
      {composed + "b", "The name can have at most 60 characters."},
      {decomposed, std::nullopt},
      {decomposed + "e", "The name can have at most 60 characters."},
      {"a\u200bb", "The name cannot hold invisible characters."},
      {"  holiDAY ", "You already send something with this name. Choose another."},
      {"  Trip  ", std::nullopt},
  };
  for (const auto& [typed, words] : cases) {
    SCOPED_TRACE(typed);
    auto checked = lumbrel_core::names::check_coffer_name(typed, others);
    // An assert, because the next lines read error(), which exists just for a refused name.
    ASSERT_EQ(checked.has_value(), !words.has_value());
    if (words) {
      EXPECT_EQ(name_problem_error(checked.error()).full_text(), *words);
    }
  }
  // The check hands back the trimmed name, so callers must go on with this value and not with the
  // typed text.
  EXPECT_EQ(lumbrel_core::names::check_coffer_name("  Trip  ", others).value(), "Trip");
}

}  // namespace
}  // namespace lumbrel_app::send
