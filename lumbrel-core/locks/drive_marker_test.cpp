/*
 * Runs the marker functions against real files in temporary directories. Tests either write a
 * marker and read the raw bytes back, or plant content, a directory or a link at the marker's name
 * and check the answer. The expected error texts carry Linux error numbers.
 */
#include "lumbrel-core/locks/drive_marker.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/fs/testing/temp_dir.hpp"

namespace lumbrel_core::locks::drive_marker_test {
namespace {

using platform::fs::testing::TempDir;

// The fixed first byte puts letters into the digits, as in "ab0101...". Without them the uppercase
// case below would equal the original and prove nothing.
CofferId id_of(std::uint8_t n) {
  CofferId::Bytes bytes{};
  bytes.fill(n);
  bytes[0] = 0xAB;
  return CofferId(bytes);
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

TEST(DriveMarker, WritesExactlyTheDigitsAndMatchesThem) {
  TempDir dir;
  ASSERT_TRUE(write_drive_marker(dir.path(), id_of(1)).has_value());
  EXPECT_EQ(read_text(dir / ".lumbrel-drive"), id_of(1).to_hex());
  EXPECT_TRUE(drive_marker_matches(dir.path(), id_of(1)));
  EXPECT_FALSE(drive_marker_matches(dir.path(), id_of(2)));
}

TEST(DriveMarker, OverwritesInPlaceCuttingToSixtyFourBytes) {
  TempDir dir;
  // The old marker is 94 bytes long: 64 digits of another coffer, a line break and 29 characters
  // of text. Digits and tail must both go.
  write_text(dir / ".lumbrel-drive", id_of(2).to_hex() + "\nand a long tail of older text");
  ::chmod((dir / ".lumbrel-drive").c_str(), 0640);
  ASSERT_TRUE(write_drive_marker(dir.path(), id_of(1)).has_value());
  EXPECT_EQ(read_text(dir / ".lumbrel-drive"), id_of(1).to_hex());
  struct stat st {};
  ASSERT_EQ(::stat((dir / ".lumbrel-drive").c_str(), &st), 0);
  // The mode set before the write is still there, so the file was reused and not replaced by a new
  // one.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(DriveMarker, MatchesOnlyTheExactDigitsAmidWhiteSpace) {
  TempDir dir;
  const std::string hex = id_of(1).to_hex();
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The near misses are one digit too many (65) and one too few (63). The invalid byte comes after
  // the digits and a line break, yet it spoils the whole file.
  const std::vector<std::pair<std::string, bool>> cases = {
      {hex, true},
      {hex + "\n", true},
      {"\r\n\t " + hex + " \r\n", true},
      {"\u3000" + hex + "\u00a0\u2029", true},  // Unicode white space
      {upper, false},
      {hex + "0", false},
      {hex.substr(1), false},
      {hex + "\n\xff", false},  // not UTF-8
      {"\u200b" + hex, false},  // zero width space is not white space
      {"", false},
  };
  for (const auto& [content, matches] : cases) {
    write_text(dir / ".lumbrel-drive", content);
    EXPECT_EQ(drive_marker_matches(dir.path(), id_of(1)), matches) << content;
  }
}

TEST(DriveMarker, AMissingOrUnreadableMarkerDoesNotMatch) {
  TempDir dir;
  EXPECT_FALSE(drive_marker_matches(dir.path(), id_of(1)));
  EXPECT_FALSE(drive_marker_matches(dir / "absent", id_of(1)));
  // A directory at the marker's name cannot be read as a file, which counts as no match and not as
  // an error.
  std::filesystem::create_directory(dir / ".lumbrel-drive");
  EXPECT_FALSE(drive_marker_matches(dir.path(), id_of(1)));
}

TEST(DriveMarker, ALinkAtTheMarkersNameIsNeitherWrittenThroughNorBelieved) {
  TempDir dir;
  std::filesystem::create_directory(dir / "coffer");
  // The target holds the right digits for id 1, so a reader that followed the link would match.
  // The write uses id 2, so writing through the link would show in the target.
  write_text(dir / "elsewhere", id_of(1).to_hex());
  std::filesystem::create_symlink(dir / "elsewhere", dir / "coffer" / ".lumbrel-drive");
  EXPECT_FALSE(drive_marker_matches(dir / "coffer", id_of(1)));
  const auto written = write_drive_marker(dir / "coffer", id_of(2));
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().is<share::error::ShareError::Io>());
  EXPECT_EQ(written.error().message(), "I/O error on " + (dir / "coffer" / ".lumbrel-drive").string() +
                                           ": Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(read_text(dir / "elsewhere"), id_of(1).to_hex());
}

TEST(DriveMarker, AMissingFolderIsAnIoErrorNamingTheMarker) {
  TempDir dir;
  // The first open reports NotFound, so creating the marker is tried as well; that fails because
  // the folder is missing, and its error is the one returned.
  const auto written = write_drive_marker(dir / "gone", id_of(1));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(), "I/O error on " + (dir / "gone" / ".lumbrel-drive").string() +
                                           ": No such file or directory (os error 2)");
  ASSERT_NE(written.error().source(), nullptr);
}

}  // namespace
}  // namespace lumbrel_core::locks::drive_marker_test
