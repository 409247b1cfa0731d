/*
 * Checks renaming and moving against real folders in a temporary directory, with the home,
 * configuration and data folders redirected into it by environment variables. The fixture builds
 * one coffer with its marker; each test then maps letters where it needs them, calls the function
 * and looks at the disk, the letters and the error text.
 */
#include "app/drive/coffer_folders.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app/drive/drives.hpp"
#include "app/testing/scoped_env.hpp"
#include "lumbrel-core/locks/drive_marker.hpp"
#include "platform/desktop/opener.hpp"
#include "platform/desktop/registry_text.hpp"
#include "platform/fs/testing/temp_dir.hpp"

namespace lumbrel_app::drive {
namespace {

namespace fs = std::filesystem;

// Members are built in the order declared, so the directory has to stay first: the variables and
// the drives path are made from it. The constructor's body runs after them all, with the
// environment already redirected.
struct CofferFolders : ::testing::Test {
  CofferFolders() {
    row.coffer_id = lumbrel_core::base::CofferId(lumbrel_core::base::CofferId::Bytes{4});
    row.name = "Photos";
    row.root_path = dir / "home" / "Lumbrel" / "Photos";
    fs::create_directories(row.root_path);
    fs::create_directories(dir / "data");
    // The marker lets a letter be recognized by content as well as by the folder it leads to.
    EXPECT_TRUE(lumbrel_core::locks::write_drive_marker(row.root_path, row.coffer_id));
  }
  // Joins the letters in the order the tool lists them, so a test can compare them with one
  // string.
  std::string letters(const fs::path& folder) {
    auto l = read_drive_marker(drives, folder);
    return std::string(l.begin(), l.end());
  }
  platform::fs::testing::TempDir dir;
  testing::ScopedEnv home{"HOME", (dir / "home").string()};
  testing::ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
  testing::ScopedEnv data{"LUMBREL_DATA_DIR", (dir / "data").string()};
  fs::path drives = dir / "drives";
  lumbrel_core::store::OwnedCoffer row;
};

TEST_F(CofferFolders, ARenameTakesTheLetterAlong) {
  ASSERT_TRUE(mount_coffer_drive(drives, row));
  // The folder now has O from the mount and K. K is listed first, so it becomes the preferred
  // letter; the rename takes both away and gives only K back.
  ASSERT_TRUE(run_subst(drives, "K:", row.root_path.string()));  // a second one
  auto renamed = rename_coffer_folder(drives, row, "Pictures", "Pictures");
  ASSERT_TRUE(renamed) << renamed.error().full_text();
  EXPECT_EQ(renamed->path, dir / "home" / "Lumbrel" / "Pictures");
  EXPECT_FALSE(renamed->problem);
  EXPECT_FALSE(fs::exists(row.root_path));
  EXPECT_EQ(letters(renamed->path), "K");
  // The sidebar follows: the old folder's line went, the new one's came.
  const auto bookmarks = platform::desktop::read_text_file(dir / "config" / "gtk-3.0" / "bookmarks").value_or("");
  EXPECT_EQ(bookmarks, platform::desktop::file_uri(renamed->path) + " Pictures\n");

  // The same name: nothing moves, the letter is given again.
  row.root_path = renamed->path;
  auto same = rename_coffer_folder(drives, row, "Pictures", "Pictures");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->path, row.root_path);
  EXPECT_EQ(letters(row.root_path), "K");
}

TEST_F(CofferFolders, WhatCannotBeRenamedChangesNothing) {
  ASSERT_TRUE(mount_coffer_drive(drives, row));
  // A plain file is enough to block the name, since the check asks only whether something is
  // there.
  std::ofstream(dir / "home" / "Lumbrel" / "Taken") << "x";
  auto taken = rename_coffer_folder(drives, row, "Taken", "Taken");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().full_text(), (dir / "home" / "Lumbrel" / "Taken").string() + " is in the way; choose another name");
  // The name is refused before the letters are touched, so O is still mapped.
  EXPECT_EQ(letters(row.root_path), "O");

  auto own = row;
  // A coffer whose root is the Lumbrel folder itself is refused, as renaming it would rename the
  // folder meant to hold the coffers.
  own.root_path = dir / "home" / "Lumbrel";
  EXPECT_EQ(rename_coffer_folder(drives, own, "X", "X").error().full_text(),
            "the coffer moves into the Lumbrel folder first; try again");
  // The home folder is looked up before anything else, so its error comes first whatever the row
  // holds.
  testing::ScopedEnv no_home{"HOME", std::nullopt};
  EXPECT_EQ(rename_coffer_folder(drives, row, "X", "X").error().full_text(), "cannot find your home folder");
}

TEST_F(CofferFolders, MovesIntoATargetMadeOneLevelDeep) {
  // "home" exists and "Elsewhere" does not, so exactly one level has to be made.
  auto moved = move_coffer_folder_into(dir / "home" / "Elsewhere", row.root_path, "Photos");
  ASSERT_TRUE(moved);
  EXPECT_TRUE(lumbrel_core::locks::drive_marker_matches(*moved, row.coffer_id));
  // Here "no" is missing too, so creating the target fails before anything is moved. Only the
  // start of the text is compared because the rest comes from the system's error.
  auto missing = move_coffer_folder_into(dir / "no" / "such", *moved, "Photos");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().full_text().starts_with("cannot create " + (dir / "no" / "such").string()));
}

}  // namespace
}  // namespace lumbrel_app::drive
