/*
 * Checks the marks and the partial folder against real temporary folders, with links, FIFOs and
 * plain files put where the code expects something else. The tests look at the disk afterwards as
 * well as at the result, so a refusal that still wrote something would fail them.
 */
#include "lumbrel-core/download/files/marks.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "lumbrel-core/download/files/testing/files_testing.hpp"
#include "platform/fs/testing/temp_dir.hpp"
#include "platform/log/testing/capture.hpp"

namespace lumbrel_core::download::files::marks_test {
namespace {

namespace fs = std::filesystem;

using testing::coffer_of;
using testing::read_all;

// The mark is compared byte for byte, so contents that differ from the id only by a newline, by
// case or by one digit have to be refused.
TEST(ReceivedMark, WrittenExactlyAndMatchedOnlyExactly) {
  platform::fs::testing::TempDir dir;
  const CofferId mine = coffer_of(0xab);
  ASSERT_TRUE(write_received_mark(dir.path(), mine));
  EXPECT_EQ(read_all(dir / ".lumbrel-received"), mine.to_hex());
  // coffer_of(0xab) fills the id with one byte, so its hex form is "ab" 32 times, 64 digits.
  EXPECT_EQ(mine.to_hex(), [] { std::string s; for (int i = 0; i < 32; ++i) s += "ab"; return s; }());
  // The temporary file was renamed onto the mark, so its name must be gone.
  EXPECT_FALSE(fs::exists(dir / ".lumbrel-received.new"));
  EXPECT_TRUE(received_mark_matches(dir.path(), mine));
  EXPECT_FALSE(received_mark_matches(dir.path(), coffer_of(1)));

  std::string upper = mine.to_hex();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Lengths are 65, 64, 63 and 65 bytes: the uppercase one has the right length and fails on its
  // content alone.
  for (const std::string& content : {mine.to_hex() + "\n", upper, mine.to_hex().substr(1), mine.to_hex() + "0"}) {
    std::ofstream(dir / ".lumbrel-received", std::ios::binary | std::ios::trunc) << content;
    EXPECT_FALSE(received_mark_matches(dir.path(), mine)) << content;
  }
}

TEST(ReceivedMark, LinkOrFifoAtTheMarkNeverMatchesOrBlocks) {
  platform::fs::testing::TempDir dir;
  const CofferId mine = coffer_of(7);
  ASSERT_TRUE(write_received_mark(dir.path(), mine));
  fs::rename(dir / ".lumbrel-received", dir / "real");
  // The link leads to a file with the right content, so only the refusal to follow it can make the
  // match fail.
  fs::create_symlink(dir / "real", dir / ".lumbrel-received");
  EXPECT_FALSE(received_mark_matches(dir.path(), mine));
  fs::remove(dir / ".lumbrel-received");
  // Nothing has this FIFO open for writing, so a blocking open would hang the test here.
  ASSERT_EQ(::mkfifo((dir / ".lumbrel-received").c_str(), 0600), 0);
  EXPECT_FALSE(received_mark_matches(dir.path(), mine));
  // The durable write replaces the FIFO's name, never opens it.
  ASSERT_TRUE(write_received_mark(dir.path(), mine));
  EXPECT_TRUE(received_mark_matches(dir.path(), mine));
}

TEST(ReceivedMark, RemovedOnlyForItsOwnCoffer) {
  platform::fs::testing::TempDir dir;
  platform::log::testing::CaptureLog log("debug");
  ASSERT_TRUE(write_received_mark(dir.path(), coffer_of(2)));
  remove_received_mark(dir.path(), coffer_of(3));
  EXPECT_TRUE(fs::exists(dir / ".lumbrel-received"));
  // Another coffer's mark makes the function return before the unlink, so not even a debug line is
  // written.
  EXPECT_TRUE(log.lines().empty());
  remove_received_mark(dir.path(), coffer_of(2));
  EXPECT_FALSE(fs::exists(dir / ".lumbrel-received"));
}

TEST(WriteHiddenFileDurably, PlantedTemporaryLinkIsNotWrittenThrough) {
  platform::fs::testing::TempDir dir;
  platform::fs::testing::TempDir outside;
  std::ofstream(outside / "victim") << "keep";
  // The link sits at the name the durable write uses for its temporary file; writing through it
  // would change "victim".
  fs::create_symlink(outside / "victim", dir / ".lumbrel-received.new");
  ASSERT_TRUE(write_hidden_file_durably(dir.path(), ".lumbrel-received", "new"));
  EXPECT_EQ(read_all(outside / "victim"), "keep");
  EXPECT_EQ(read_all(dir / ".lumbrel-received"), "new");
}

TEST(PreparePartialFolder, MakesTheFolderAndItsHereMark) {
  platform::fs::testing::TempDir dir;
  const CofferId mine = coffer_of(9);
  ASSERT_TRUE(write_received_mark(dir.path(), mine));
  // The second pass finds the folder and its here mark in place and has to succeed the same way.
  for (int round = 0; round < 2; ++round) {
    auto partial = prepare_partial_folder(dir.path(), mine);
    ASSERT_TRUE(partial) << partial.error().message();
    EXPECT_EQ(*partial, dir / ".lumbrel-partial");
    EXPECT_TRUE(fs::is_regular_file(dir / ".lumbrel-partial" / ".lumbrel-here"));
    EXPECT_EQ(fs::file_size(dir / ".lumbrel-partial" / ".lumbrel-here"), 0u);
  }
  EXPECT_EQ(read_all(dir / ".lumbrel-received"), mine.to_hex());
}

TEST(PreparePartialFolder, WithoutMarkOnlyForTheCommandLine) {
  platform::fs::testing::TempDir dir;
  const CofferId mine = coffer_of(4);
  // The added newline makes this mark 65 bytes long, so it does not match and the round is refused
  // as not found. Without a coffer id the same folder is accepted.
  std::ofstream(dir / ".lumbrel-received") << mine.to_hex() << "\n";
  const auto refused = prepare_partial_folder(dir.path(), mine);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "I/O error on " + dir.path().string() + ": No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir / ".lumbrel-partial"));
  EXPECT_TRUE(prepare_partial_folder(dir.path(), std::nullopt));
  EXPECT_TRUE(fs::exists(dir / ".lumbrel-partial" / ".lumbrel-here"));
}

TEST(PreparePartialFolder, LinkOrFileAtThePartialFolder) {
  platform::fs::testing::TempDir dir;
  platform::fs::testing::TempDir outside;
  fs::create_directory_symlink(outside.path(), dir / ".lumbrel-partial");
  const auto linked = prepare_partial_folder(dir.path(), std::nullopt);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "refusing to write .lumbrel-partial: it is a symbolic link");
  EXPECT_TRUE(fs::is_empty(outside.path()));

  fs::remove(dir / ".lumbrel-partial");
  // mkdirat reports EEXIST for this plain file and it is no link, so the failure comes from
  // writing the here mark beneath it and is reported on the partial folder.
  std::ofstream(dir / ".lumbrel-partial") << "x";
  const auto file = prepare_partial_folder(dir.path(), std::nullopt);
  ASSERT_FALSE(file);
  const auto* io = std::get_if<DownloadError::Io>(&file.error().variant());
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->path, dir / ".lumbrel-partial");
}

}  // namespace
}  // namespace lumbrel_core::download::files::marks_test
