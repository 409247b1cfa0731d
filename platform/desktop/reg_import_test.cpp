/*
 * Runs registry scripts through `reg_import` against a temporary folder and checks what they leave
 * behind. The fixture writes each script as UTF-16LE and imports it; the tests then read the
 * autostart entry or the hive back, partly through `reg_query`. Within a test the imports can
 * build on each other, so their order matters.
 */
#include "platform/desktop/reg_import.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/desktop/registry_text.hpp"
#include "platform/fs/testing/temp_dir.hpp"

namespace platform::desktop {
namespace {

// Puts the bytes FF FE in front and a zero after each character, so "L" becomes 4C 00. That is
// right for ASCII only; a byte of a multi-byte character would turn into a wrong code unit.
std::string utf16(std::string_view ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

struct RegImport : ::testing::Test {
  ToolOutcome import(std::string_view script) {
    auto file = dir / "s.reg";
    std::ofstream(file, std::ios::binary) << utf16(script);
    return reg_import(places, file);
  }
  std::string entry() const { return read_text_file(places.autostart_folder / "lumbrel.desktop").value_or("<none>"); }
  // Declared before `places`, whose initializer uses it; with the two swapped, the paths would be
  // built from an unconstructed folder.
  platform::fs::testing::TempDir dir;
  RegistryPlaces places{dir / "autostart", dir / "Lumbrel" / "registry"};
};

constexpr std::string_view header = "Windows Registry Editor Version 5.00\r\n\r\n";

TEST_F(RegImport, TheRunValueIsTheAutostartEntry) {
  const std::string run = "[" + std::string(run_key) + "]\r\n";
  const std::string approve = "[" + std::string(run_approval_key) + "]\r\n";
  auto r = import(std::string(header) + run + "\"Lumbrel\"=\"\\\"/opt/l/lumbrel\\\" --autostarted\"\r\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(entry_value(entry(), "Exec"), "\"/opt/l/lumbrel\" --autostarted");
  EXPECT_NE(reg_query(places, run_key)->find("    lumbrel    REG_SZ    \"/opt/l/lumbrel\" --autostarted"),
            std::string::npos);

  // Switched off by the desktop's settings: a new Run value keeps it off,
  // the approval as enabled clears both forms.
  std::ofstream(places.autostart_folder / "lumbrel.desktop", std::ios::app)
      << "Hidden=true\nX-GNOME-Autostart-enabled=false\n";
  ASSERT_EQ(import(std::string(header) + run + "\"Lumbrel\"=\"/new\"\r\n").status, 0);
  EXPECT_EQ(entry_value(entry(), "Hidden"), "true");
  EXPECT_EQ(entry_value(entry(), "Exec"), "/new");
  // The first byte, 02, is even and so means switched on; both off marks must go, since either one
  // alone makes `reg_query` report the entry as off.
  ASSERT_EQ(import(std::string(header) + approve + "\"Lumbrel\"=hex:02,00,00,00,00,00,00,00,00,00,00,00\r\n").status, 0);
  EXPECT_EQ(entry_value(entry(), "Hidden"), std::nullopt);
  EXPECT_EQ(entry_value(entry(), "X-GNOME-Autostart-enabled"), std::nullopt);

  ASSERT_EQ(import(std::string(header) + run + "\"Lumbrel\"=-\r\n").status, 0);
  EXPECT_EQ(entry(), "<none>");
}

TEST_F(RegImport, AnyProgramPathSurvivesTheAutostartEntry) {
  const std::string run = "[" + std::string(run_key) + "]\r\n";
  const auto script_quoted = [](std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
      if (c == '\\' || c == '"') out.push_back('\\');
      out.push_back(c);
    }
    return out + "\"";
  };
  // The second path holds the characters that need escaping: its one backslash is doubled by the
  // quoting and again by the value's escaping, giving four, and % becomes %%. It must come last,
  // because the check after the loop reads the entry it leaves.
  for (const std::string path : {"/opt/l/lumbrel", "/home/u/My $HOME/100%/a\\b\"c`d/lumbrel"}) {
    const std::string command = "\"" + path + "\" --autostarted";
    ASSERT_EQ(import(std::string(header) + run + "\"Lumbrel\"=" + script_quoted(command) + "\r\n").status, 0);
    EXPECT_NE(reg_query(places, run_key)->find("    REG_SZ    " + command + "\r\n"), std::string::npos) << path;
  }
  // As the desktop reads it: the quoted program with its specials escaped.
  EXPECT_EQ(entry_value(entry(), "Exec"), "\"/home/u/My \\\\$HOME/100%%/a\\\\\\\\b\\\\\"c\\\\`d/lumbrel\" --autostarted");
}

TEST_F(RegImport, OtherKeysLiveInTheHiveWithoutCase) {
  std::filesystem::create_directories(places.hive_file.parent_path());
  std::ofstream(places.hive_file) << "HKEY_CURRENT_USER\\Foreign\tx\tREG_SZ\tkept\nnot a value line\n";
  // Deleting a key that does not exist, as the last section does, still ends with status 0. The
  // dword 0000001f is later read back as 0x1f, without its leading zeros.
  auto r = import(std::string(header) + "[HKEY_CURRENT_USER\\Software\\Classes\\CLSID\\{A}]\r\n@=\"Pane\"\r\n"
                  "\"Flags\"=dword:0000001f\r\n\r\n[-HKEY_CURRENT_USER\\Gone]\r\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, import_done);
  EXPECT_EQ(reg_query(places, "hkey_current_user\\software\\classes\\clsid\\{a}"),
            "\r\nhkey_current_user\\software\\classes\\clsid\\{a}\r\n    (Default)    REG_SZ    Pane\r\n"
            "    Flags    REG_DWORD    0x1f\r\n\r\n");
  EXPECT_TRUE(reg_query(places, "HKEY_CURRENT_USER\\Foreign"));
  EXPECT_NE(read_text_file(places.hive_file)->find("\nnot a value line\n"), std::string::npos);
}

TEST_F(RegImport, ABadScriptChangesNothing) {
  const std::string run = "[" + std::string(run_key) + "]\r\n";
  // In turn: no header, a raw line feed inside a string, a string never closed, and a value before
  // any key. The middle two start with a valid Run section, so a partial import could show up as
  // an entry.
  for (const std::string& script : {
           std::string("not a script\r\n"),
           std::string(header) + run + "\"Lumbrel\"=\"a\nb\"\r\n",
           std::string(header) + run + "\"Lumbrel\"=\"unterminated\r\n",
           std::string(header) + "\"no key\"=\"x\"\r\n",
       }) {
    auto r = import(script);
    EXPECT_EQ(r.status, 1) << script;
    EXPECT_EQ(r.err, import_refused);
    EXPECT_EQ(entry(), "<none>");
    EXPECT_FALSE(std::filesystem::exists(places.hive_file));
  }
}

}  // namespace
}  // namespace platform::desktop
