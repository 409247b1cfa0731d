/*
 * Runs the send judging on real files and compares the verdicts and their words exactly. JudgeTest
 * builds a home and points HOME at it, and its judge() sends paths through judge_paths_step and
 * hands back the verdicts. The gate test gathers the rules itself and calls check_paths_or_refuse,
 * which answers only a pass or the first refusal. The disk test needs no fixture and calls
 * check_chosen_path on a fresh mount.
 */
#include "app/send/judge.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app/testing/fakes.hpp"
#include "lumbrel-core/names/names.hpp"
#include "lumbrel-core/testing/tmpfs/tmpfs.hpp"

namespace lumbrel_app::send {
namespace {

namespace fs = std::filesystem;
using testing::AppFixture;

// A home of its own with a Documents folder named in user-dirs.dirs; the
// environment is this test program's alone.
struct JudgeTest : ::testing::Test, AppFixture {
  fs::path home = dir / "home";
  JudgeTest() {
    fs::create_directories(home / ".config");
    fs::create_directories(home / "Documents");
    fs::create_directories(home / "Work" / "a");
    fs::create_directories(home / "Work" / "b");
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // test reads it. The music line names the home itself, yet the table below expects the home to
    // be refused, not asked about as a main folder.
    std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n"
                                                          "XDG_MUSIC_DIR=\"$HOME/\"\n";
    ::setenv("HOME", home.c_str(), 1);
    // Left set, these could point lookups outside this home; unset, the base folders fall back to
    // their places under HOME.
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) ::unsetenv(v);
  }
  std::vector<SendVerdict> judge(std::vector<std::string> paths, std::vector<std::string> chosen = {},
                                 std::optional<CofferId> coffer = std::nullopt) {
    auto v = judge_paths_step(*app, paths, chosen, coffer, data_dir, *state->store);
    EXPECT_TRUE(v) << (v ? "" : v.error().full_text());
    return v.value_or(std::vector<SendVerdict>{});
  }
  std::string file(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    return p.string();
  }
};

// All rows go through one call, so their order is part of the test: Work/a is fine the first time
// and refused the second, because the first joined the list. Refused rows join nothing, so
// report.PDF does not count when REPORT.pdf is judged.
TEST_F(JudgeTest, OneTableOfVerdicts) {
  const auto own = add_owned("Trip", true, lumbrel_core::store::CofferKind::App, true);
  fs::create_directory_symlink(home / "Work", home / "Shortcut");
  file(home / ".config" / "x");
  // Three names that differ only in case. Report.pdf is chosen beforehand and both others clash
  // with it: report.PDF lies in b, so the refusal names the folders c and b; REPORT.pdf lies in
  // another folder called c, so the folder names would not tell them apart and are left out.
  const std::string report_a = file(home / "Work" / "c" / "Report.pdf");
  const std::string report_b = file(home / "Work" / "b" / "report.PDF");
  const std::string same_parent = file(dir / "other" / "c" / "REPORT.pdf");
  struct Row {
    std::string path;
    std::string kind;
    std::optional<std::string> why;
    std::optional<std::string> ask = std::nullopt;
    std::optional<std::string> question = std::nullopt;
    bool is_dir = true;
  };
  const std::string q = "\u201c", e = "\u201d";
  const std::vector<Row> rows = {
      {data_dir.string(), "refuse", q + "data" + e + " is Lumbrel's own folder and cannot be sent."},
      {own.root_path.string(), "refuse", q + "Trip" + e + " is Lumbrel's own folder and cannot be sent."},
      {home.string(), "refuse", "Your whole home folder cannot be sent. Choose folders inside it."},
      {(home / ".config" / "x").string(), "refuse", q + ".config" + e + " holds private settings and cannot be sent.",
       std::nullopt, std::nullopt, false},
      {"/usr", "refuse", q + "usr" + e + " is part of the system and cannot be sent."},
      {(home / "Documents").string(), "ask", std::nullopt, "main", "Send all of " + q + "Documents" + e + "?"},
      {(home / "Shortcut").string(), "refuse", q + "Shortcut" + e + " is a shortcut. Choose what it points to instead."},
      {(home / "Work" / "a").string(), "fine", std::nullopt},
      {(home / "Work" / "a").string(), "refuse", q + "a" + e + " is in the list already."},
      {report_b, "refuse",
       "Two things are called " + q + "report.PDF" + e + " (from " + q + "c" + e + " and from " + q + "b" + e +
           "). Rename one first, then add it again.",
       std::nullopt, std::nullopt, false},
      {same_parent, "refuse",
       "Two things are called " + q + "REPORT.pdf" + e + ". Rename one first, then add it again.", std::nullopt,
       std::nullopt, false},
      {(home / "gone").string(), "refuse", q + "gone" + e + " is not there any more.", std::nullopt, std::nullopt,
       false},
  };
  std::vector<std::string> paths;
  for (const Row& r : rows) paths.push_back(r.path);
  // Report.pdf was chosen before: it counts in the names.
  const auto verdicts = judge(paths, {report_a});
  ASSERT_EQ(verdicts.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].path);
    EXPECT_EQ(verdicts[i].path, rows[i].path);
    EXPECT_EQ(verdicts[i].kind, rows[i].kind);
    EXPECT_EQ(verdicts[i].why, rows[i].why);
    EXPECT_EQ(verdicts[i].ask, rows[i].ask);
    EXPECT_EQ(verdicts[i].question, rows[i].question);
    EXPECT_EQ(verdicts[i].is_dir, rows[i].is_dir);
  }
  // The link keeps its own name, not Work, though its row expects is_dir to be true, as for the
  // folder it points to.
  EXPECT_EQ(verdicts[6].name, "Shortcut");
  // The exact text pins the key order, and that unset fields appear as null instead of being left
  // out.
  EXPECT_EQ(verdict_json(verdicts[5]).dump(),
            "{\"path\":\"" + (home / "Documents").string() +
                "\",\"name\":\"Documents\",\"is_dir\":true,\"kind\":\"ask\",\"why\":null,\"ask\":\"main\","
                "\"question\":\"Send all of \u201cDocuments\u201d?\"}");
  EXPECT_EQ(whole_disk_question(true, "/"), "Send the whole disk \u201c/\u201d?");
}

// Byte E9 followed by a plain character or the end of a name is not UTF-8. When it is in the
// file's own name, the refusal shows just that name; when it is in a folder above, menu.txt itself
// is good, so the whole path is shown with the byte escaped. The third path shows that bad ones do
// not stop the rest.
TEST_F(JudgeTest, APathThatIsNotUtf8TextIsRefusedWithItsBytesShown) {
  const std::string odd = file(home / std::string("weird\xE9.txt"));
  const std::string below = file(home / std::string("caf\xE9") / "menu.txt");
  const std::string fine = file(home / "Work" / "plain.txt");
  const std::string q = "\u201c", e = "\u201d";
  const auto v = judge({odd, below, fine});
  ASSERT_EQ(v.size(), 3u);
  struct Row {
    std::string name, kind;
    std::optional<std::string> why;
  };
  const Row rows[] = {
      {"weird\\x{e9}.txt", "refuse",
       q + "weird\\x{e9}.txt" + e + " cannot be sent: its name is not valid UTF-8 text. Rename it first."},
      {"menu.txt", "refuse",
       q + (home / "caf").string() + "\\x{e9}/menu.txt" + e +
           " cannot be sent: the name of a folder above it is not valid UTF-8 text. Rename that folder first."},
      {"plain.txt", "fine", std::nullopt},
  };
  for (std::size_t i = 0; i < v.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(v[i].path, (std::vector<std::string>{odd, below, fine})[i]);
    EXPECT_EQ(v[i].name, rows[i].name);
    EXPECT_EQ(v[i].kind, rows[i].kind);
    EXPECT_EQ(v[i].why, rows[i].why);
  }
}

TEST_F(JudgeTest, ACoffersEntriesCountAsChosen) {
  const auto coffer = add_owned("Photos", true);
  const std::string photos = (home / "Work" / "a").string();
  // The entry is called Photos but its path is Work/a, so the two checks show separately: Work/a
  // is refused by path, x/photos by name without regard to case, and Work/b matches neither.
  lumbrel_core::store::LinkedEntry entry{"Photos", photos, true, std::nullopt, 1, false};
  ASSERT_TRUE(state->store->add_linked_entry(coffer.coffer_id, entry));
  file(dir / "x" / "photos");
  const auto v = judge({(home / "Work" / "a").string(), (dir / "x" / "photos").string(),
                        (home / "Work" / "b").string()},
                       {}, coffer.coffer_id);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].why, "\u201ca\u201d is in the list already.");
  EXPECT_EQ(v[1].kind, "refuse");
  EXPECT_TRUE(v[1].why->starts_with("Two things are called \u201cphotos\u201d"));
  EXPECT_EQ(v[2].kind, "fine");
  // A coffer of no entries, or not on this device, is judged like a new one.
  EXPECT_EQ(judge({(home / "Work" / "a").string()}, {}, testing::fresh_coffer_id())[0].kind, "fine");
  EXPECT_TRUE(judge({}).empty());
}

TEST_F(JudgeTest, TheGateRefusesWithTheFirstWhyAndLetsAsksPass) {
  auto rules = gather_send_context(*app, *state->store, data_dir).value();
  EXPECT_TRUE(check_paths_or_refuse({(home / "Documents").string(), (home / "Work").string()}, rules, {},
                                    std::nullopt));
  // The rules are taken by value, so Work from the call above is not listed here. Work passes, and
  // the home folder is the first refusal, so its words are returned and those for /usr are not.
  auto refused = check_paths_or_refuse({(home / "Work").string(), home.string(), "/usr"}, rules, {}, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full_text(), "Your whole home folder cannot be sent. Choose folders inside it.");
  ::unsetenv("HOME");
  // A home may be found even without HOME, so the error is checked only where none is. HOME needs
  // no restoring, as the fixture sets it anew for each JudgeTest.
  if (!platform::desktop::home_folder()) {
    auto none = gather_send_context(*app, *state->store, data_dir);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().full_text(), "unknown path");
  }
}

// Run alone (no other thread): the mount lives in a child of its own.
TEST(JudgeDisk, AMountPointIsAskedAboutAsAWholeDisk) {
  auto outcome = lumbrel_core::testing::tmpfs::run_on_small_tmpfs(1 << 20, [](const fs::path& mount) {
    auto rules = lumbrel_core::share::send_checks::protected_roots("/nonexistent-home", {}, {});
    ChosenNames names;
    const auto v = check_chosen_path({mount.string()}, rules, names, std::nullopt);
    const std::string question =
        "Send the whole disk \u201c" + lumbrel_core::share::send_checks::path_display_name(mount) + "\u201d?";
    // The callback answers 0 for success and 1 for failure, since expectations recorded in a child
    // process would not reach the parent. The size is tested first, so v[0] is read only when it
    // exists.
    return v.size() == 1 && v[0].kind == "ask" && v[0].ask == "disk" && v[0].question == question && v[0].is_dir ? 0
                                                                                                                 : 1;
  });
  if (!outcome) GTEST_SKIP() << "this system does not let the test mount a file system";
  EXPECT_EQ(*outcome, 0);
}

}  // namespace
}  // namespace lumbrel_app::send
