/*
 * Tries the folder names, the path comparison and the rename on real temporary folders, with a
 * fake desktop in place of drives. Error texts are compared in full, so a change of wording has to
 * be made here too.
 */
#include "app/coffer_life_commands/folders.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app/testing/fakes.hpp"
#include "platform/fs/testing/temp_dir.hpp"

namespace lumbrel_app::coffer_life_commands {
namespace {

namespace fs = std::filesystem;

TEST(OwnFolderName, NamesAndNumbering) {
  platform::fs::testing::TempDir dir(fs::temp_directory_path(), "names");
  for (const char* taken : {"notes.txt", "Coffer", ".cache", "Trip", "Trip (2)"}) fs::create_directory(dir / taken);
  // A plain file, to show that whatever has the name blocks it, not just a folder.
  std::ofstream(dir / "a_b") << "";
  struct Case {
    std::string name;
    std::optional<std::string> current;
    std::string want;
  };
  // The two "Trip" rows differ only in `current`: another coffer is numbered past both taken names
  // to "Trip (3)", the one already there keeps "Trip".
  const std::vector<Case> cases = {
      {"Holiday", std::nullopt, "Holiday"},
      {"  Holiday  ", std::nullopt, "Holiday"},
      {"notes.txt", std::nullopt, "notes (2).txt"},
      {".cache", std::nullopt, ".cache (2)"},
      {"Trip", std::nullopt, "Trip (3)"},
      {"Trip", "Trip", "Trip"},
      {"a/b", std::nullopt, "a_b (2)"},
      {"c\\d", std::nullopt, "c_d"},
      {". . .", std::nullopt, "Coffer (2)"},
      {"e\u0301", std::nullopt, "\u00e9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(own_folder_name(c.name, c.current, dir.path()), c.want);
  }
  EXPECT_EQ(moved_folder_name(" / "), "_");
  // "Coffer" exists in the folder above, yet no number is added: this function does not look at
  // the disk.
  EXPECT_EQ(moved_folder_name(".."), "Coffer");
}

// None of these paths has to exist, as only their text is compared.
TEST(SameFolder, SeparatorsDoNotCountCaseDoes) {
  EXPECT_TRUE(same_folder("/home/ann/Lumbrel", "/home//ann/Lumbrel/"));
  EXPECT_FALSE(same_folder("/home/ann/Lumbrel", "/home/ann/lumbrel"));
  EXPECT_FALSE(same_folder("/home/ann", "/home/ann/Lumbrel"));
}

TEST(RenameCofferFolder, RefusalsAndTheMove) {
  platform::fs::testing::TempDir dir(fs::temp_directory_path(), "rename");
  testing::FakeDesktop desktop;
  OwnedCoffer c;
  c.name = "Old";
  c.root_path = dir / "Old";
  fs::create_directory(c.root_path);
  fs::create_directory(dir / "Busy");
  // The refusals come first and must leave "Old" in place, because the move at the end starts from
  // it.
  auto in_way = rename_coffer_folder(desktop, c, "Busy");
  ASSERT_FALSE(in_way);
  EXPECT_EQ(in_way.error().full_text(), (dir / "Busy").string() + " is in the way; choose another name");
  OwnedCoffer rootless = c;
  rootless.root_path = "/";
  EXPECT_EQ(rename_coffer_folder(desktop, rootless, "x").error().full_text(), "/ has no folder around it");

  // With the mount failing, the call must still succeed: the folder is moved and the reason comes
  // back in `words`.
  desktop.fail_mount("no drive letter is free for the coffer");
  auto moved = rename_coffer_folder(desktop, c, "New");
  ASSERT_TRUE(moved) << moved.error().full_text();
  EXPECT_EQ(moved->root, dir / "New");
  EXPECT_EQ(moved->words, "no drive letter is free for the coffer");
  EXPECT_TRUE(fs::is_directory(dir / "New"));
  EXPECT_FALSE(fs::exists(dir / "Old"));
}

}  // namespace
}  // namespace lumbrel_app::coffer_life_commands
