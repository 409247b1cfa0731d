/*
 * Tests the login entry from its script text up to the page's commands. The script tests work on
 * strings alone; AutostartEntry writes entries into temp places that it passes in; StartAtLogin
 * reaches temp places through environment variables, as the commands look them up themselves. The
 * results are mostly read back from the autostart file, so the quoting, encoding and import in
 * between are tested along with the code that calls them.
 */
#include "app/desktop/login_entry.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "app/desktop/desktop_commands.hpp"
#include "app/desktop/registry_script.hpp"
#include "app/testing/call_command.hpp"
#include "app/testing/fakes.hpp"
#include "app/testing/scoped_env.hpp"
#include "platform/desktop/registry_text.hpp"
#include "platform/fs/testing/temp_dir.hpp"

namespace lumbrel_app::desktop {
namespace {

namespace pd = platform::desktop;

TEST(RegistryScript, QuotesAndLaysOutAsTheEditorDoes) {
  // The input is C:\a "b": its backslash is doubled and each inner quote gets a backslash before
  // it.
  EXPECT_EQ(reg_quote("C:\\a \"b\""), "\"C:\\\\a \\\"b\\\"\"");
  using namespace std::string_view_literals;
  // The sv suffix keeps the length of each literal; as a plain C string, the third would end at
  // its zero byte and pass as "a".
  for (std::string_view bad : {"a\nb"sv, "a\rb"sv, "a\0b"sv, "a\x7f"sv}) {
    EXPECT_EQ(reg_quote(bad).error(), control_character_refused);
  }
  // The line break inside the block becomes CRLF, and an empty line parts the block from the
  // header.
  EXPECT_EQ(reg_file_text({"[K]\n\"a\"=\"1\""}),
            "Windows Registry Editor Version 5.00\r\n\r\n[K]\r\n\"a\"=\"1\"\r\n");
  // "A" is 41 00. U+1F600 less 0x10000 is 0xF600, which splits into D83D and DE00, each stored low
  // byte first. The expected length is given because the bytes include zeros.
  EXPECT_EQ(utf16le_with_bom("A\xF0\x9F\x98\x80"), std::string("\xFF\xFE" "A\0\x3D\xD8\x00\xDE", 8));
}

TEST(RegistryScript, QueryLinesAreCutAtTheFirstTypeAfterTheIndent) {
  const std::string output =
      "\r\nHKEY_CURRENT_USER\\K\r\n    a    REG_SZ    one  \r\n    b    REG_SZ    x    REG_DWORD    0x1\n"
      "    c    REG_DWORD    0x2\r\n  not a value    REG_SZ    x\r\n        REG_SZ    \r\n";
  // The order of the type list decides, not the place in the line: b holds both types and is cut
  // at REG_DWORD because that is listed first. The key line and the line with a two-space indent
  // are dropped, while an empty name with empty data is kept.
  EXPECT_EQ(split_output_lines(output, {"REG_DWORD", "REG_SZ"}),
            (std::vector<QueryEntry>{{"a", "REG_SZ", "one"},
                                     {"b    REG_SZ    x", "REG_DWORD", "0x1"},
                                     {"c", "REG_DWORD", "0x2"},
                                     {"", "REG_SZ", ""}}));
  EXPECT_TRUE(split_output_lines("", {"REG_SZ"}).empty());
}

struct AutostartEntry : ::testing::Test {
  std::string entry() const {
    return pd::read_text_file(places.autostart_folder / "lumbrel.desktop").value_or("<none>");
  }
  platform::fs::testing::TempDir dir;
  // Both places lie under the temp folder, which is declared first because these paths are built
  // from it.
  pd::RegistryPlaces places{dir / "config" / "autostart", dir / "config" / "Lumbrel" / "registry"};
};

TEST_F(AutostartEntry, WritesSwitchesOnAndRemovesTheAutostartEntry) {
  const std::filesystem::path program = "/opt/Lumbrel/lumbrel";
  ASSERT_TRUE(write_login_entry(places, dir.path(), LoginChange::write, program));
  EXPECT_EQ(pd::entry_value(entry(), "Exec"), "\"/opt/Lumbrel/lumbrel\" --autostarted");
  // The script file is gone once the import is done.
  EXPECT_FALSE(std::filesystem::exists(dir / "login.reg"));

  // Stands for the user switching the entry off in the desktop's settings. The plain write that
  // follows must respect it, and only write_approved may undo it.
  std::ofstream(places.autostart_folder / "lumbrel.desktop", std::ios::app) << "Hidden=true\n";
  ASSERT_TRUE(write_login_entry(places, dir.path(), LoginChange::write, program));
  EXPECT_EQ(pd::entry_value(entry(), "Hidden"), "true");
  ASSERT_TRUE(write_login_entry(places, dir.path(), LoginChange::write_approved, program));
  EXPECT_EQ(pd::entry_value(entry(), "Hidden"), std::nullopt);

  ASSERT_TRUE(write_login_entry(places, dir.path(), LoginChange::keep, program));
  ASSERT_TRUE(write_login_entry(places, dir.path(), LoginChange::remove, program));
  EXPECT_EQ(entry(), "<none>");
}

TEST_F(AutostartEntry, AProgramPathThatIsNotTextKeepsItsBytes) {
  // "café" in Latin-1: a byte that starts no UTF-8 sequence.
  const std::filesystem::path program = "/opt/caf\xE9/lumbrel";
  // The lone byte E9 travels through the UTF-16 script as DCE9 and has to come out as E9 again,
  // both in the entry and in the registry query below.
  ASSERT_TRUE(write_login_entry(places, dir.path(), LoginChange::write, program));
  EXPECT_EQ(pd::entry_value(entry(), "Exec"), "\"/opt/caf\xE9/lumbrel\" --autostarted");
  auto run = pd::reg_query(places, pd::run_key);
  ASSERT_TRUE(run);
  EXPECT_NE(run->find("REG_SZ    \"/opt/caf\xE9/lumbrel\" --autostarted\r\n"), std::string::npos);
}

TEST_F(AutostartEntry, APathWithALineBreakWritesNothing) {
  // Put into the script unescaped, this path would open a key section of its own.
  const std::filesystem::path program = "/tmp/x\n[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run]";
  auto r = write_login_entry(places, dir.path(), LoginChange::write_approved, program);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().full_text().find(control_character_refused), std::string::npos);
  // The refusal comes before the import, so neither the entry nor the hive file has come into
  // being.
  EXPECT_EQ(entry(), "<none>");
  EXPECT_FALSE(std::filesystem::exists(places.hive_file));
}

TEST(LoginCommandLine, NamesWhatCanStartAtLogin) {
  platform::fs::testing::TempDir dir;
  std::filesystem::create_directories(dir / "build" / "app");
  // An empty file is enough, as only its existence is checked. It lies two folders above the
  // program, so the search has to climb past app.
  std::ofstream(dir / "build" / "CMakeCache.txt") << "";
  const auto installed = std::filesystem::path("/usr/bin/lumbrel");
  const auto built = dir / "build" / "app" / "lumbrel";
  struct Case {
    std::map<std::string, std::string> env;
    std::filesystem::path program;
    std::optional<std::filesystem::path> answer;
  };
  // An empty variable behaves like an unset one, a data folder of its own forbids an entry, and a
  // bundle is named by its file, not by the mount it runs from.
  const std::vector<Case> cases = {
      {{}, installed, installed},
      {{{"LUMBREL_DATA_DIR", ""}}, installed, installed},
      {{{"LUMBREL_DATA_DIR", "/tmp/d"}}, installed, std::nullopt},
      {{{"APPIMAGE", "/home/u/Lumbrel.AppImage"}}, "/tmp/.mount_x/lumbrel", "/home/u/Lumbrel.AppImage"},
      {{{"APPIMAGE", ""}}, installed, installed},
      {{}, built, std::nullopt},
  };
  for (const auto& c : cases) {
    auto env = [&c](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(login_command_line(env, c.program), c.answer) << c.program;
  }
}

using platform::shell::Json;

// The page's start-at-login commands over this user's own places (a temp
// configuration and data folder). The test program lies inside the build
// tree, so only $APPIMAGE makes it a copy that can start at login.
struct StartAtLogin : ::testing::Test {
  explicit StartAtLogin(std::optional<std::string> appimage = "/home/u/Apps/Lumbrel.AppImage")
      : config_env("XDG_CONFIG_HOME", (f.dir / "config").string()),
        data_env("XDG_DATA_HOME", (f.dir / "share").string()),
        dir_env("LUMBREL_DATA_DIR", std::nullopt),
        local_env("LOCALAPPDATA", std::nullopt),
        appimage_env("APPIMAGE", std::move(appimage)) {
    // The script is written as a file into this folder, and run_reg_import creates no folders
    // itself.
    std::filesystem::create_directories(f.dir / "share" / "Lumbrel");
    add_desktop_commands(table);
  }
  std::pair<bool, Json> call(const std::string& name, Json args = Json::object()) {
    return testing::call_command(table, *f.app, name, std::move(args));
  }
  std::filesystem::path entry_path() const { return f.dir / "config" / "autostart" / "lumbrel.desktop"; }
  std::string entry() const { return pd::read_text_file(entry_path()).value_or("<none>"); }
  bool stored_choice() const { return f.state->store->get_settings()->start_at_login; }

  testing::AppFixture f;
  // Declared after f because their values use f.dir. They are destroyed in reverse order, so the
  // variables go before the folder they point to.
  testing::ScopedEnv config_env, data_env, dir_env, local_env, appimage_env;
  commands::CommandTable table;
};

TEST_F(StartAtLogin, FollowsTheChoiceAndTheDesktopsSwitch) {
  // Stored on, no entry yet: on.
  EXPECT_EQ(call("start_at_login"), (std::pair<bool, Json>{true, Json{{"on", true}, {"told", false}}}));

  EXPECT_EQ(call("set_start_at_login", Json{{"on", true}}), (std::pair<bool, Json>{true, nullptr}));
  EXPECT_EQ(pd::entry_value(entry(), "Exec"), "\"/home/u/Apps/Lumbrel.AppImage\" --autostarted");
  EXPECT_TRUE(f.shell->wait_for("start-at-login-changed", 1));
  EXPECT_EQ(f.desktop->tray_refreshes(), 1);

  // Switched off in the desktop's settings: off until switched on here.
  std::ofstream(entry_path(), std::ios::app) << "Hidden=true\n";
  EXPECT_EQ(call("start_at_login").second["on"], false);
  ASSERT_TRUE(call("set_start_at_login", Json{{"on", true}}).first);
  EXPECT_EQ(pd::entry_value(entry(), "Hidden"), std::nullopt);
  EXPECT_EQ(call("start_at_login").second["on"], true);

  ASSERT_TRUE(call("set_start_at_login", Json{{"on", false}}).first);
  EXPECT_EQ(entry(), "<none>");
  EXPECT_FALSE(stored_choice());
  EXPECT_EQ(call("start_at_login").second["on"], false);
  // One announcement for each of the three successful changes above; the reads in between add
  // none.
  EXPECT_TRUE(f.shell->wait_for("start-at-login-changed", 3));
  EXPECT_FALSE(std::filesystem::exists(f.dir / "share" / "Lumbrel" / "login.reg"));
}

TEST_F(StartAtLogin, ToldIsSetOnceAndKeepsTheOtherFlags) {
  auto settings = *f.state->store->get_settings();
  // Both flags are set to the opposite of their first-run values, so writing defaults back would
  // show. The second pass of the loop checks that repeating the command changes nothing.
  settings.start_at_login = false;
  settings.still_open_told = true;
  ASSERT_TRUE(f.state->store->put_settings(settings));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(call("start_at_login_told"), (std::pair<bool, Json>{true, nullptr}));
    auto now = *f.state->store->get_settings();
    EXPECT_TRUE(now.start_at_login_told);
    EXPECT_FALSE(now.start_at_login);
    EXPECT_TRUE(now.still_open_told);
  }
  // A string is not accepted as a bool, and the call is refused before the store is touched.
  EXPECT_EQ(call("set_start_at_login", Json{{"on", "yes"}}).first, false);
}

struct StartAtLoginFromTheBuildTree : StartAtLogin {
  // With no bundle named, the lookup falls back to the test program, which lies in the build tree
  // and so cannot be registered.
  StartAtLoginFromTheBuildTree() : StartAtLogin(std::nullopt) {}
};

TEST_F(StartAtLoginFromTheBuildTree, KeepsTheWishAndSaysWhyNothingStarts) {
  auto settings = *f.state->store->get_settings();
  settings.start_at_login = false;
  ASSERT_TRUE(f.state->store->put_settings(settings));
  auto [ok, words] = call("set_start_at_login", Json{{"on", true}});
  EXPECT_FALSE(ok);
  EXPECT_EQ(words, std::string(no_login_entry_here));
  // The wish was stored before the lookup failed, so it outlives the rejected call.
  EXPECT_TRUE(stored_choice());
  EXPECT_EQ(entry(), "<none>");
  // A failed change is not announced.
  EXPECT_EQ(f.desktop->tray_refreshes(), 0);
  // Stored as on but shown as off, because nothing would start the program from here.
  EXPECT_EQ(call("start_at_login").second["on"], false);
  EXPECT_EQ(call("set_start_at_login", Json{{"on", false}}), (std::pair<bool, Json>{true, nullptr}));
}

}  // namespace
}  // namespace lumbrel_app::desktop
