#include "lumbrel-core/download/files/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <limits>

#include "platform/fs/testing/temp_dir.hpp"

namespace lumbrel_core::download::files {
namespace {

namespace fs = std::filesystem;

TEST(PlaceBelowFolder, RefusesEveryLinkOnTheWay) {
  platform::fs::testing::TempDir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / "a" / "b");
  fs::create_directories(root / "elsewhere");
  fs::create_directory_symlink(root / "elsewhere", root / "a" / "link");
  std::ofstream(root / "a" / "file") << "x";
  fs::create_symlink(root / "a" / "file", root / "a" / "b" / "to-file");
  fs::create_symlink(root / "nowhere", root / "dangling");

  EXPECT_EQ(place_below_folder(root, "a/b/c.txt").value(), root / "a" / "b" / "c.txt");
  EXPECT_EQ(place_below_folder(root, "new/x/y").value(), root / "new" / "x" / "y");
  EXPECT_EQ(place_below_folder(root, "a/file/under").value(), root / "a" / "file" / "under");
  for (const char* refused : {"a/link/c.txt", "a/link", "a/b/to-file", "dangling", "dangling/x"}) {
    const auto r = place_below_folder(root, refused);
    ASSERT_FALSE(r) << refused;
    EXPECT_EQ(r.error().message(), std::string("refusing to write ") + refused + ": it would pass through a symbolic link");
  }
  EXPECT_EQ(place_below_folder(root, "a/link\x1b").value(), root / "a" / "link\x1b");
  fs::create_directory_symlink(root / "elsewhere", root / "e\xe2\x80\xae");
  EXPECT_EQ(place_below_folder(root, "e\xe2\x80\xae/x").error().message(),
            "refusing to write e\\u{202e}/x: it would pass through a symbolic link");
}

TEST(NotWritablePlace, NamesTheFolderAFileOrFolderCouldNotBeMadeIn) {
  using platform::error::IoError;
  using platform::error::IoErrorKind;
  const fs::path folder = "/r/In";
  const auto io = [](fs::path p, IoErrorKind kind) { return DownloadError(DownloadError::Io{p, IoError(kind, "x")}); };
  struct Case {
    DownloadError error;
    std::optional<std::string> place;
  };
  const std::vector<Case> cases{
      {io("/r/In/a-locked/big.bin", IoErrorKind::PermissionDenied), "a-locked"},
      {io("/r/In/a/b/new-folder", IoErrorKind::PermissionDenied), "a/b"},
      {io("/r/In/top.txt", IoErrorKind::PermissionDenied), "In"},
      {io("/r/In/a\x1b/f", IoErrorKind::PermissionDenied), "a\\u{1b}"},
      // The partial folder, the folder itself and places outside stop the round.
      {io("/r/In/.lumbrel-partial/x.plain", IoErrorKind::PermissionDenied), std::nullopt},
      {io("/r/In", IoErrorKind::PermissionDenied), std::nullopt},
      {io("/r/Other/x", IoErrorKind::PermissionDenied), std::nullopt},
      {io("/r/In/a/f", IoErrorKind::StorageFull), std::nullopt},
      {DownloadError(DownloadError::DownloadCancelled{}), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(not_writable_place(c.error, folder), c.place) << c.error.message();
}

TEST(FileStampOf, NanosecondsSinceTheEpochSaturating) {
  struct stat st {};
  st.st_size = 12;
  st.st_mtim = {1'700'000'000, 123};
  EXPECT_EQ(file_stamp_of(st), (FileStamp{12, 1'700'000'000'000'000'123, 0}));
  st.st_mtim = {-5, 10};
  EXPECT_EQ(file_stamp_of(st).mtime_ns, 0u);
  // At most what the database holds (the year 2262): later dates saturate there.
  st.st_mtim = {std::numeric_limits<time_t>::max(), 999'999'999};
  EXPECT_EQ(file_stamp_of(st).mtime_ns, base::latest_stamp_ns);
  st.st_mtim = {10'500'000'000, 0};  // the year 2302
  EXPECT_EQ(file_stamp_of(st).mtime_ns, base::latest_stamp_ns);
}

}  // namespace
}  // namespace lumbrel_core::download::files
