/*
 * Checks open_no_follow and File on real files in a temporary folder. The opening tests cover
 * links, things that are not regular files, and the create modes; the last one writes through one
 * File and reads back through another.
 */
#include "platform/fs/file.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/fs/testing/temp_dir.hpp"

namespace platform::fs {
namespace {

using platform::error::IoErrorKind;

void write_text(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(OpenNoFollow, RefusesASymbolicLinkAtTheName) {
  testing::TempDir dir;
  write_text(dir / "target", "keep");
  std::filesystem::create_symlink(dir / "target", dir / "link");
  // Create::New is left out because O_EXCL fails on a link with "already exists", not with a loop
  // error.
  for (const Create create : {Create::Never, Create::IfMissing}) {
    const auto file = open_no_follow(dir / "link", {.access = Access::Write, .create = create});
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().kind(), IoErrorKind::FilesystemLoop);
  }
  // A dangling link is not followed to create its target either.
  std::filesystem::create_symlink(dir / "absent", dir / "dangling");
  EXPECT_FALSE(open_no_follow(dir / "dangling", {.access = Access::Write, .create = Create::IfMissing}));
  EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
  EXPECT_EQ(read_text(dir / "target"), "keep");
}

TEST(OpenNoFollow, RefusesWhatIsNotARegularFileWithoutBlocking) {
  testing::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // A blocking open would wait here for a writer and hang the test. This open succeeds, and the
  // check for a regular file refuses it.
  EXPECT_FALSE(open_no_follow(dir / "fifo", {.access = Access::Read}));
  // With no reader, the non-blocking open for writing itself fails.
  EXPECT_FALSE(open_no_follow(dir / "fifo", {.access = Access::Write, .create = Create::IfMissing}));
  std::filesystem::create_directory(dir / "folder");
  EXPECT_FALSE(open_no_follow(dir / "folder", {.access = Access::Read}));
}

TEST(OpenNoFollow, CreatesAsAsked) {
  testing::TempDir dir;
  EXPECT_EQ(open_no_follow(dir / "a", {.access = Access::Write}).error().kind(), IoErrorKind::NotFound);
  // The File closes at the end of the statement but "a" stays on disk, which the next check relies
  // on.
  ASSERT_TRUE(open_no_follow(dir / "a", {.access = Access::ReadWrite, .create = Create::New}));
  EXPECT_EQ(open_no_follow(dir / "a", {.access = Access::ReadWrite, .create = Create::New}).error().kind(),
            IoErrorKind::AlreadyExists);
}

TEST(File, WritesCutsAndReadsBack) {
  testing::TempDir dir;
  write_text(dir / "f", "0123456789abcdef");
  {
    // The inner scope closes the writing descriptor before the file is read back.
    auto file = open_no_follow(dir / "f", {.access = Access::Write});
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write_all_at("xyz", 0));
    ASSERT_TRUE(file->set_len(5));
    ASSERT_TRUE(file->sync_all());
  }
  // Writing "xyz" gives "xyz3456789abcdef", and cutting to 5 bytes leaves "xyz34".
  EXPECT_EQ(read_text(dir / "f"), "xyz34");
  auto file = open_no_follow(dir / "f", {.access = Access::Read});
  ASSERT_TRUE(file);
  // A limit beyond the end gives just the 5 bytes there are; a smaller one cuts the result.
  EXPECT_EQ(*file->read_from_start(100), "xyz34");
  EXPECT_EQ(*file->read_from_start(2), "xy");
}

}  // namespace
}  // namespace platform::fs
