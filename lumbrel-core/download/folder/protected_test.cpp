/*
 * Runs a table of folders under a temporary root through the check without exemptions, then three
 * more with one subfolder exempt, comparing the exact words returned.
 */
#include "lumbrel-core/download/folder/protected.hpp"

#include <gtest/gtest.h>

#include "lumbrel-core/download/paths/paths.hpp"
#include "platform/fs/testing/temp_dir.hpp"

namespace lumbrel_core::download::folder {
namespace {

namespace fs = std::filesystem;
using paths::canonicalize_allowing_missing;

TEST(CheckNotProtectedFolder, IsHoldsOrLiesInAProtectedFolder) {
  platform::fs::testing::TempDir dir;
  // The root is resolved first, so a link in the temporary directory's own path cannot make the
  // later uncanonicalized calls miss.
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "sys" / "Temp");
  fs::create_directory_symlink(root / "sys", root / "via-link");
  // The second protected folder is never created, which covers a protected path that does not
  // exist yet.
  const std::vector<fs::path> protect{root / "sys", root / "missing" / "programs"};
  const std::vector<fs::path> none;
  const struct {
    fs::path folder;
    std::optional<std::string> answer;
  } cases[] = {
      {root, "sys"},
      {root / "sys", "sys"},
      {root / "sys" / "Temp" / "new", "sys"},
      {root / "via-link" / "x", "sys"},
      {root / "sy", std::nullopt},
      {root / "system", std::nullopt},
      {root / "missing", "programs"},
      {root / "missing" / "programs2", std::nullopt},
      {root / "usb" / "System Volume Information" / "x", "system volume information"},
      {root / "usb" / "$RECYCLE.BIN", "$recycle.bin"},
  };
  // "via-link/x" resolves to "sys/x" before the check and is refused, while "sy" and "system"
  // share letters with "sys" but no whole component and pass.
  for (const auto& c : cases) {
    EXPECT_EQ(check_not_protected_folder(canonicalize_allowing_missing(c.folder), none, protect), c.answer)
        << c.folder;
  }
  // An exempt folder skips the protected test, not the system folders' one.
  const std::vector<fs::path> exempt{root / "sys" / "Temp"};
  EXPECT_EQ(check_not_protected_folder(root / "sys" / "Temp" / "in", exempt, protect), std::nullopt);
  // "sys" holds the exempt folder but does not lie in it, so the exemption does not reach upwards.
  EXPECT_EQ(check_not_protected_folder(root / "sys", exempt, protect), "sys");
  EXPECT_EQ(check_not_protected_folder(root / "sys" / "Temp" / "$Recycle.Bin", exempt, protect), "$recycle.bin");
}

}  // namespace
}  // namespace lumbrel_core::download::folder
