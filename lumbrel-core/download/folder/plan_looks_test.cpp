// A plan looks at each place once: counted at the file-system calls.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "lumbrel-core/download/files/testing/call_counts.hpp"
#include "lumbrel-core/download/folder/folder.hpp"
#include "lumbrel-core/manifest/hashing/hashing.hpp"
#include "platform/fs/testing/temp_dir.hpp"

namespace lumbrel_core::download::folder {
namespace {

namespace fs = std::filesystem;

TEST(PlanLooks, EachPlaceIsLookedAtOnceAndEachFolderOfTheWayOnce) {
  platform::fs::testing::TempDir sender;
  platform::fs::testing::TempDir here;
  platform::crypto::SecretKey32 key;
  std::fill(key.mutable_bytes().begin(), key.mutable_bytes().end(), 0x31);
  const auto cipher = blob::make_blob_cipher(blob::CipherId::XChaCha20Poly1305, key);
  manifest::Manifest manifest;
  std::vector<store::DownloadedFile> rows;
  fs::create_directories(here / "a" / "b");
  for (int i = 100; i < 200; ++i) {
    const std::string path = "a/b/f" + std::to_string(i);
    const std::string content = "content " + path;
    std::ofstream(sender / std::to_string(i)) << content;
    std::ofstream(here / path) << content;
    auto hashed = manifest::hash_shared_file(path, sender / std::to_string(i), cipher, nullptr, std::nullopt);
    ASSERT_TRUE(hashed);
    manifest.entries.push_back(hashed->entry);
    struct stat st {};
    ASSERT_EQ(::stat((here / path).c_str(), &st), 0);
    const files::FileStamp now = files::file_stamp_of(st);
    rows.push_back({path, path, now.size, now.mtime_ns, now.ctime_ns, hashed->entry.hash, now.inode});
  }

  files::testing::CallCounts calls;
  std::expected<FolderPlan, DownloadError> plan;
  {
    const files::testing::CountingCalls counting;
    plan = plan_version_for_folder(here.path(), manifest, rows, {}, cipher);
    calls = counting.counts();
  }
  ASSERT_TRUE(plan) << plan.error().message();
  for (const auto& e : plan->entries) EXPECT_EQ(e.kind, EntryPlan::Kind::AlreadyThere);
  // The 100 places once each, each in its folder opened once (not walked
  // from the top); the folders a and a/b a few times in all, not once for
  // every file.
  EXPECT_LE(calls.lstat + calls.fstatat, 100 + 8);
  EXPECT_LE(calls.lstat, 8);
}

}  // namespace
}  // namespace lumbrel_core::download::folder
