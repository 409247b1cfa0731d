/*
 * Checks the text `reg_query` gives for autostart entries, their approval state and the hive,
 * using files written by hand in a temporary folder rather than by an import.
 */
#include "platform/desktop/registry.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/fs/testing/temp_dir.hpp"

namespace platform::desktop {
namespace {

TEST(RegQuery, AnswersInTheToolsTextFromAutostartFilesAndTheHive) {
  platform::fs::testing::TempDir dir;
  RegistryPlaces places{dir / "autostart", dir / "hive"};
  std::filesystem::create_directories(places.autostart_folder);
  std::ofstream(places.autostart_folder / "lumbrel.desktop")
      << "[Desktop Entry]\nType=Application\nExec=\"/opt/l/lumbrel\" --autostarted\nHidden=true\n";
  std::ofstream(places.autostart_folder / "other.desktop") << "[Desktop Entry]\nExec=other\n";
  // Lacks the .desktop suffix, so it must appear in neither list below.
  std::ofstream(places.autostart_folder / "notes.txt") << "not an entry";
  // Only the first three tabs separate fields; the fourth is part of the data and must come back
  // unchanged.
  std::ofstream(places.hive_file) << "HKEY_CURRENT_USER\\X\tName\tREG_SZ\ta value\twith a tab\n";

  EXPECT_EQ(reg_query(places, run_key),
            "\r\n" + std::string(run_key) +
                "\r\n    lumbrel    REG_SZ    \"/opt/l/lumbrel\" --autostarted\r\n    other    REG_SZ    other\r\n\r\n");
  EXPECT_EQ(reg_query(places, run_approval_key),
            "\r\n" + std::string(run_approval_key) +
                "\r\n    lumbrel    REG_BINARY    030000000000000000000000\r\n"
                "    other    REG_BINARY    020000000000000000000000\r\n\r\n");
  EXPECT_EQ(reg_query(places, "HKEY_CURRENT_USER\\X"),
            "\r\nHKEY_CURRENT_USER\\X\r\n    Name    REG_SZ    a value\twith a tab\r\n\r\n");
  // A key without values gives no text at all, not a heading with nothing under it.
  EXPECT_EQ(reg_query(places, "HKEY_CURRENT_USER\\Missing"), std::nullopt);
}

}  // namespace
}  // namespace platform::desktop
