// The folders of a group landing are made, opened and walked once for the
// group, counted at the file-system calls.
#include "lumbrel-core/download/files/place_folders.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lumbrel-core/blob/whole.hpp"
#include "lumbrel-core/download/files/marks.hpp"
#include "lumbrel-core/download/files/partial.hpp"
#include "lumbrel-core/download/files/testing/call_counts.hpp"
#include "lumbrel-core/download/files/testing/files_testing.hpp"
#include "platform/fs/testing/temp_dir.hpp"

namespace lumbrel_core::download::files {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

std::shared_ptr<const blob::BlobCipher> test_cipher() {
  platform::crypto::SecretKey32 k;
  std::fill(k.mutable_bytes().begin(), k.mutable_bytes().end(), 0x29);
  return blob::make_blob_cipher(blob::CipherId::XChaCha20Poly1305, k);
}

TEST(GroupLanding, EachFolderIsMadeOpenedAndWalkedOnceForItsFiles) {
  platform::fs::testing::TempDir dir;
  const fs::path folder = dir.path();
  ASSERT_TRUE(prepare_partial_folder(folder, std::nullopt));
  const auto cipher = test_cipher();
  fs::create_directories(folder / "x");
  fs::create_directory_symlink(dir.path() / "x", folder / "lnk");

  // 40 files in x/y/z and 10 in x/other, interleaved, and two through a link.
  std::vector<BlobInMemory> group;
  const auto add = [&](std::string saved) {
    const std::string text = "bytes of " + saved;
    const std::string name = std::to_string(group.size());
    group.push_back(BlobInMemory{saved, text.size(), 1'700'000'000,
                                 blob::encrypt_blob(*cipher, Bytes(text.begin(), text.end())).value(),
                                 folder / ".lumbrel-partial" / (name + ".plain"),
                                 folder / ".lumbrel-partial" / (name + ".blob"), std::nullopt});
  };
  for (int i = 0; i < 50; ++i) add(i % 5 == 4 ? "x/other/g" + std::to_string(i) : "x/y/z/f" + std::to_string(i));
  add("lnk/a");
  add("lnk/b");

  std::vector<std::expected<Placed, DownloadError>> placed;
  testing::CallCounts calls;
  {
    const testing::CountingCalls counting;
    placed = land_blobs_in_memory(group, folder, cipher);
    calls = counting.counts();
  }

  ASSERT_EQ(placed.size(), group.size());
  for (std::size_t i = 0; i < 50; ++i) {
    ASSERT_TRUE(placed[i]) << placed[i].error().message();
    ASSERT_TRUE(landed_stamp(*placed[i])) << group[i].saved_path;
    EXPECT_EQ(testing::read_all(folder / group[i].saved_path), "bytes of " + group[i].saved_path);
  }
  for (std::size_t i = 50; i < 52; ++i) {
    ASSERT_FALSE(placed[i]) << group[i].saved_path;
    EXPECT_TRUE(std::holds_alternative<DownloadError::RefusedWrite>(placed[i].error().variant()));
  }
  EXPECT_FALSE(fs::exists(folder / "x" / "a"));
  // x, x/y, x/y/z and x/other made once each (and "lnk" tried for each of
  // its files, each refused), not once for every file of the way.
  EXPECT_LE(calls.mkdirat, 4 + 2);
  // Each place looked at once as it is moved there, each folder of the way
  // walked once: not the whole way again for every file.
  EXPECT_LE(calls.fstatat, 52 + 4 + 8);
}

TEST(PlaceChecks, AWalkProbesEachFolderOnceAndEachPlaceEveryTime) {
  platform::fs::testing::TempDir dir;
  fs::create_directories(dir / "a" / "b" / "c");
  fs::create_directory_symlink(dir / "a", dir / "a" / "b" / "up");
  const testing::CountingCalls counting;
  PlaceWalk walk(dir.path());
  for (int i = 0; i < 30; ++i) {
    const std::string saved = "a/b/c/f" + std::to_string(i);
    EXPECT_EQ(walk.place(saved).value(), dir / saved);
  }
  for (const char* through : {"a/b/up/x", "a/b/up/y"}) EXPECT_FALSE(walk.place(through)) << through;
  // a, a/b, a/b/c and a/b/up once; the 30 places each time.
  EXPECT_EQ(counting.counts().fstatat, 4 + 30);
}

}  // namespace
}  // namespace lumbrel_core::download::files
