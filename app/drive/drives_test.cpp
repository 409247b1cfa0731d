/*
 * Checks the order in which letters are tried, and mounting and unmounting through links in a
 * temporary drives folder. The fixture makes one coffer folder with a marker, and the tests read
 * its letters back from the tool after each step. Between them they cover recognition by marker,
 * by the folder a letter leads to, and letters that belong to something else.
 */
#include "app/drive/drives.hpp"

#include <gtest/gtest.h>

#include "app/testing/scoped_env.hpp"
#include "lumbrel-core/locks/drive_marker.hpp"
#include "platform/desktop/drives.hpp"
#include "platform/desktop/subst.hpp"
#include "platform/fs/testing/temp_dir.hpp"

namespace lumbrel_app::drive {
namespace {

namespace fs = std::filesystem;

TEST(DriveLetters, AreTriedInTheirOrder) {
  auto order = drive_letter_candidates(std::nullopt);
  EXPECT_EQ(std::string(order.begin(), order.end()), "OZYXWVUTSRQPNMLKJIHGFED");
  order = drive_letter_candidates('O');
  EXPECT_EQ(std::string(order.begin(), order.end()), "OZYXWVUTSRQPNMLKJIHGFED");
  // Shows three rules at once: the preference comes first, is made upper case, and may lie below
  // D.
  order = drive_letter_candidates('b');
  EXPECT_EQ(std::string(order.begin(), order.end()), "BOZYXWVUTSRQPNMLKJIHGFED");
}

// The temporary directory is declared first because the variables and paths after it are built
// from it.
struct Drives : ::testing::Test {
  Drives() {
    row.coffer_id = lumbrel_core::base::CofferId(lumbrel_core::base::CofferId::Bytes{9});
    row.name = "Photos";
    row.root_path = dir / "Lumbrel" / "Photos";
    fs::create_directories(row.root_path);
    fs::create_directories(dir / "data");
    EXPECT_TRUE(lumbrel_core::locks::write_drive_marker(row.root_path, row.coffer_id));
  }
  std::string letters() {
    auto l = read_drive_marker(drives, row.root_path);
    return std::string(l.begin(), l.end());
  }
  platform::fs::testing::TempDir dir;
  testing::ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
  testing::ScopedEnv data{"LUMBREL_DATA_DIR", (dir / "data").string()};
  fs::path drives = dir / "run" / "lumbrel-drives";
  lumbrel_core::store::OwnedCoffer row;
};

TEST_F(Drives, AMountGivesOneLetterAndAnUnmountTakesEveryLetterAway) {
  // The mount answers with the coffer's own folder, not with the drive's path.
  ASSERT_EQ(mount_coffer_drive(drives, row), row.root_path);
  EXPECT_EQ(letters(), "O");
  EXPECT_TRUE(lumbrel_core::locks::drive_marker_matches(platform::desktop::drive_root(drives, 'O'), row.coffer_id));
  // A second mount finds O and maps nothing more.
  ASSERT_TRUE(mount_coffer_drive(drives, row));
  EXPECT_EQ(letters(), "O");

  // A second letter by hand, and one that leads nowhere.
  ASSERT_EQ(platform::desktop::subst(drives, {"G:", row.root_path.string()}).status, 0);
  fs::create_directory_symlink(dir / "gone", platform::desktop::drive_root(drives, 'Z'));
  // Z has a link but its target does not exist, so neither the marker nor the folder comparison
  // matches it.
  EXPECT_EQ(letters(), "GO");
  auto taken = run_subst(drives, "G:", row.root_path.string());
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().full_text(), "subst failed: Drive already SUBSTed");
  // O is mapped and Z is held by the dead link, so Y is the first free letter. It shows another
  // folder and does not count among the coffer's letters.
  EXPECT_EQ(find_free_drive_letter(drives, dir.path(), std::nullopt), 'Y');

  ASSERT_TRUE(unmount_coffer_drive(drives, row));
  EXPECT_EQ(letters(), "");
  // Unmounting removed G and O, which showed the coffer, and left the foreign link alone.
  EXPECT_TRUE(fs::is_symlink(platform::desktop::drive_root(drives, 'Z')));
}

TEST_F(Drives, AFolderThatLostItsMarkerKeepsItsLetter) {
  ASSERT_TRUE(mount_coffer_drive(drives, row));
  // From here only the comparison of folders can recognize the letter. If that failed, the next
  // mount would add Z beside O.
  fs::remove(row.root_path / lumbrel_core::locks::drive_marker_name);
  EXPECT_EQ(letters(), "O");
  ASSERT_TRUE(mount_coffer_drive(drives, row));
  EXPECT_EQ(letters(), "O");
  ASSERT_TRUE(unmount_coffer_drive(drives, row));
  EXPECT_EQ(letters(), "");
  // Another folder is not shown by this one's letters.
  fs::create_directories(dir / "Other");
  ASSERT_TRUE(mount_coffer_drive(drives, row));
  // Neither folder has a marker now. O must not match "Other" merely because both markers are
  // absent.
  EXPECT_TRUE(read_drive_marker(drives, dir / "Other").empty());
}

}  // namespace
}  // namespace lumbrel_app::drive
