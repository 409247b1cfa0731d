/*
 * Checks the path and name rules, the first against real folders and a link in a temporary
 * directory, the others on fixed bytes.
 */
#include "lumbrel-core/download/paths/paths.hpp"

#include <gtest/gtest.h>

#include "platform/fs/testing/temp_dir.hpp"

namespace lumbrel_core::download::paths {
namespace {

namespace fs = std::filesystem;

TEST(CanonicalizeAllowingMissing, ResolvesTheExistingPartAndKeepsTheRest) {
  platform::fs::testing::TempDir dir;
  // The temporary directory may itself be reached through a link, so expected paths are built from
  // its canonical form.
  const fs::path real = fs::canonical(dir.path());
  fs::create_directories(real / "a" / "b");
  fs::create_directory_symlink(real / "a" / "b", real / "link");

  EXPECT_EQ(canonicalize_allowing_missing(real / "a" / "." / "b"), real / "a" / "b");
  EXPECT_EQ(canonicalize_allowing_missing(real / "link" / "new" / "deeper"), real / "a" / "b" / "new" / "deeper");
  // "x" does not exist, yet it disappears with its ".." before the disk is asked.
  EXPECT_EQ(canonicalize_allowing_missing(real / "a" / "x" / ".." / "b" / "y"), real / "a" / "b" / "y");
  // Joining an empty path adds a trailing separator, which must be dropped.
  EXPECT_EQ(canonicalize_allowing_missing(real / "a" / "b" / ""), real / "a" / "b");
  EXPECT_EQ(canonicalize_allowing_missing("/"), fs::path("/"));
  const fs::path relative = canonicalize_allowing_missing("some-missing-name");
  EXPECT_TRUE(relative.is_absolute());
  EXPECT_EQ(relative.filename(), "some-missing-name");
}

TEST(CofferDisplayName, FallsBackToTheIdsFirstDigits) {
  CofferId::Bytes b{};
  b[0] = 0xab;
  // The fourth byte gives digits seven and eight, the last ones shown.
  b[3] = 0x01;
  const CofferId id(b);
  EXPECT_EQ(coffer_display_name("Photos", id), "Photos");
  EXPECT_EQ(coffer_display_name(std::string(), id), "Coffer ab000001");
  EXPECT_EQ(coffer_display_name(std::nullopt, id), "Coffer ab000001");
}

TEST(BatchDirName, IndexAndTheFirstEightHashBytes) {
  std::array<std::uint8_t, 32> hash{};
  // Values wrap to 0x00 from index 16 on, but the name uses only bytes 0 to 7.
  for (std::size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<std::uint8_t>(0xf0 + i);
  EXPECT_EQ(batch_dir_name(0, hash), "b0-f0f1f2f3f4f5f6f7");
  EXPECT_EQ(batch_dir_name(12, {}), "b12-0000000000000000");
}

}  // namespace
}  // namespace lumbrel_core::download::paths
