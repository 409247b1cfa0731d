/*
 * Runs the latest manifest file and the latest record lookup against a real temporary folder and a
 * test store. The file tests write through `write_latest_manifest`, then look at the folder
 * directly or read back through `read_latest_manifest` with a BLAKE3 hash. The last test saves a
 * signed record and asks `latest_version_facts` for it, before and after, for an unknown coffer
 * and with the store failing.
 */
#include "lumbrel-core/share/latest/latest.hpp"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "lumbrel-core/manifest/record/record.hpp"
#include "lumbrel-core/share/testing/share_fixture.hpp"
#include "platform/blake3/blake3.hpp"
#include "platform/fs/testing/temp_dir.hpp"

namespace lumbrel_core::share::latest {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A file that cannot be opened gives an empty string here, not a failure.
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(LatestManifest, WritingTwiceLeavesTheSecondBytesAndNoNewFile) {
  platform::fs::testing::TempDir dir;
  ASSERT_TRUE(write_latest_manifest(dir.path(), Bytes{1, 2, 3}));
  ASSERT_TRUE(write_latest_manifest(dir.path(), Bytes{4, 5}));
  // The shorter second write shows that no byte of the first stays behind. The expected string is
  // built from a C string, so test bytes must not include zero.
  EXPECT_EQ(slurp(dir.path() / "latest-manifest.blob"), std::string("\x04\x05"));
  EXPECT_FALSE(fs::exists(dir.path() / "latest-manifest.blob.new"));
  // A ".new" left by an earlier failed rename is simply replaced.
  std::ofstream(dir.path() / "latest-manifest.blob.new") << "left over from before";
  // The leftover text is longer than this one byte, so a write that did not truncate would leave
  // its tail in the final file.
  ASSERT_TRUE(write_latest_manifest(dir.path(), Bytes{6}));
  EXPECT_EQ(slurp(dir.path() / "latest-manifest.blob"), std::string("\x06"));
}

TEST(LatestManifest, FailuresNameThePathThatFailed) {
  platform::fs::testing::TempDir dir;
  // No folder yet: the write of the ".new" file fails.
  auto missing = write_latest_manifest(dir.path() / "gone", Bytes{1});
  // Must stop the test on success: `error()` may not be called on an `expected` that holds a
  // value.
  ASSERT_FALSE(missing);
  ASSERT_TRUE(missing.error().is<ShareError::Io>());
  EXPECT_EQ(missing.error().get_if<ShareError::Io>()->path, dir.path() / "gone" / "latest-manifest.blob.new");
  // A folder in the final file's place: the rename fails and the new bytes stay in ".new".
  fs::create_directories(dir.path() / "latest-manifest.blob" / "inside");
  auto blocked = write_latest_manifest(dir.path(), Bytes{7});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().get_if<ShareError::Io>()->path, dir.path() / "latest-manifest.blob");
  EXPECT_EQ(slurp(dir.path() / "latest-manifest.blob.new"), std::string("\x07"));
}

TEST(LatestManifest, ReadsBackOnlyTheBytesOfTheExpectedHash) {
  platform::fs::testing::TempDir dir;
  const Bytes current{9, 8, 7, 6, 5};
  const auto hash = platform::blake3::hash(current);
  // A folder that does not exist reads as nothing, the normal state before a first build.
  EXPECT_EQ(read_latest_manifest(dir.path() / "no-cache-yet", hash), std::nullopt);
  ASSERT_TRUE(write_latest_manifest(dir.path(), current));
  EXPECT_EQ(read_latest_manifest(dir.path(), hash), current);

  // Each case is a file that can be read but whose hash is not that of `current`; the truncated
  // one is its first three bytes.
  const std::vector<std::pair<const char*, Bytes>> not_ours = {
      {"an older version", Bytes{1, 1, 1}},
      {"a truncated file", Bytes{9, 8, 7}},
      {"an empty file", Bytes{}},
  };
  for (const auto& [what, bytes] : not_ours) {
    ASSERT_TRUE(write_latest_manifest(dir.path(), bytes));
    EXPECT_EQ(read_latest_manifest(dir.path(), hash), std::nullopt) << what;
  }
}

TEST(LatestVersionFacts, NothingBeforeTheFirstRecordThenItsSeqAndPartialFlag) {
  testing::CofferDb f;
  auto before = latest_version_facts(*f.store, f.coffer.coffer_id);
  ASSERT_TRUE(before);
  EXPECT_EQ(*before, std::nullopt);
  const auto record = manifest::sign_manifest_record(*f.key, 42, Hash{});
  ASSERT_TRUE(f.store->save_signed_record(record, true));
  EXPECT_EQ(latest_version_facts(*f.store, f.coffer.coffer_id).value(), (LatestVersionFacts{42, true}));
  // An id without a row gives an empty value, not an error, unlike `load_latest_record`, which
  // answers `NotOwned`.
  EXPECT_EQ(latest_version_facts(*f.store, CofferId{}).value(), std::nullopt);
  // Set last, so that the reads above still reach the store; a failed read must not look like
  // "nothing signed yet".
  f.store->fail("get_owned_coffer", lumbrel_core::testing::store_faults::FaultyStateStore::busy());
  EXPECT_FALSE(latest_version_facts(*f.store, f.coffer.coffer_id));
}

}  // namespace
}  // namespace lumbrel_core::share::latest
