/*
 * Runs the system probe on real folders, and checks the saturating arithmetic and the text forms
 * of disk ids. Expected values come straight from stat and statvfs, so the tests do not depend on
 * which file system holds the temporary folder. The link test needs a mounted /proc.
 */
#include "lumbrel-core/disk/disk_probe.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "lumbrel-core/disk/disk_id.hpp"
#include "platform/fs/testing/temp_dir.hpp"

namespace lumbrel_core::disk {
namespace {

namespace fs = std::filesystem;
using platform::fs::testing::TempDir;

std::string dev_text(const fs::path& p) {
  struct stat st {};
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns one.
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return "dev:" + std::to_string(static_cast<std::uint64_t>(st.st_dev));
}

TEST(SystemDisks, AMissingPathLiesOnItsNearestExistingAncestor) {
  TempDir dir;
  const SystemDisks disks;
  const fs::path missing = dir / "not" / "yet" / "made.txt";
  EXPECT_EQ(nearest_existing_ancestor(missing), dir.path());
  EXPECT_EQ(nearest_existing_ancestor(dir.path()), dir.path());
  auto vol = disks.volume_of(missing);
  ASSERT_TRUE(vol.has_value()) << vol.error().message();
  EXPECT_EQ(*vol, dev_text(dir.path()));
  // `substr(4)` drops "dev:", so the number is parsed here independently of `from_text`.
  EXPECT_EQ(DiskId::from_text(*vol), DiskId(DiskId::Dev{std::stoull(vol->substr(4))}));
}

TEST(SystemDisks, LinksAreFollowedToTheirTarget) {
  TempDir dir;
  fs::create_directory(dir / "real");
  // /proc is a mount with its own device number, so a probe that stopped at the link itself would
  // name the temporary folder's disk instead.
  fs::create_directory_symlink("/proc", dir / "link");
  const SystemDisks disks;
  EXPECT_EQ(*disks.volume_of(dir / "link" / "self"), dev_text("/proc/self"));
  EXPECT_NE(*disks.volume_of(dir / "link"), *disks.volume_of(dir / "real"));
}

TEST(SystemDisks, APathWithNoExistingAncestorReturnsTheError) {
  const SystemDisks disks;
  // A relative path whose first component is missing has no ancestor to fall back on.
  const fs::path nowhere = "lumbrel-no-such-folder-here/x";
  ASSERT_FALSE(fs::exists("lumbrel-no-such-folder-here"));
  // The climb tries both components, reaches the empty path and hands the input back; its stat
  // then fails as not found.
  auto vol = disks.volume_of(nowhere);
  ASSERT_FALSE(vol.has_value());
  EXPECT_EQ(vol.error().kind(), platform::error::IoErrorKind::NotFound);
  EXPECT_FALSE(disks.available_bytes(nowhere).has_value());
  EXPECT_FALSE(disks.total_bytes(nowhere).has_value());
}

TEST(SystemDisks, FiguresComeFromStatvfs) {
  TempDir dir;
  const SystemDisks disks;
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &vfs), 0);
  const std::uint64_t frag = vfs.f_frsize;
  EXPECT_EQ(*disks.total_bytes(dir / "missing"), vfs.f_blocks * frag);
  // Free space may change between two calls, so it is only compared with the total, not with the
  // figure read above.
  const std::uint64_t avail = *disks.available_bytes(dir / "missing");
  EXPECT_LE(avail, *disks.total_bytes(dir.path()));
}

TEST(SystemDisks, ProductsSaturate) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  // `max / 2` is 2^63 - 1; three times that does not fit in 64 bits and is clamped. The next
  // product, 2^40 × 2^12 = 2^52, fits and stays exact.
  EXPECT_EQ(saturating_mul(max / 2, 3), max);
  EXPECT_EQ(saturating_mul(1ULL << 40, 4096), 1ULL << 52);
  EXPECT_EQ(saturating_mul(0, max), 0u);
}

TEST(DiskId, TextFormsAndEquality) {
  EXPECT_EQ(DiskId(DiskId::Dev{2049}).text(), "dev:2049");
  // Only the first four characters are the prefix, so colons and backslashes inside a volume name
  // are kept.
  EXPECT_EQ(DiskId(DiskId::Vol{"C:"}).text(), "vol:C:");
  EXPECT_EQ(DiskId().text(), std::nullopt);
  EXPECT_EQ(DiskId::from_text("dev:2049"), DiskId(DiskId::Dev{2049}));
  EXPECT_EQ(DiskId::from_text("vol:\\\\srv\\data"), DiskId(DiskId::Vol{"\\\\srv\\data"}));
  EXPECT_EQ(DiskId::from_text("dev:"), DiskId());
  EXPECT_EQ(DiskId::from_text("dev:12x"), DiskId());
  EXPECT_EQ(DiskId::from_text("disk"), DiskId());
  EXPECT_NE(DiskId(DiskId::Vol{"c:"}), DiskId(DiskId::Vol{"C:"}));  // byte for byte
  // Equal ids must hash equally, or unordered containers would fail to find them.
  EXPECT_EQ(std::hash<DiskId>{}(DiskId::from_text("dev:7")), std::hash<DiskId>{}(DiskId(DiskId::Dev{7})));
  EXPECT_EQ(DiskId(DiskId::Dev{7}).debug(), "Dev(7)");
}

}  // namespace
}  // namespace lumbrel_core::disk
