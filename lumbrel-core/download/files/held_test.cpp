#include "lumbrel-core/download/files/held.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "lumbrel-core/download/files/marks.hpp"
#include "lumbrel-core/download/files/partial.hpp"
#include "lumbrel-core/download/files/testing/files_testing.hpp"
#include "platform/fs/testing/temp_dir.hpp"

namespace lumbrel_core::download::files {
namespace {

namespace fs = std::filesystem;

using testing::coffer_of;
using testing::read_all;

bool not_there(const std::expected<void, DownloadError>& r, const fs::path& folder) {
  const auto* io = r ? nullptr : r.error().get_if<DownloadError::Io>();
  return io && io->path == folder && io->source.kind() == platform::error::IoErrorKind::NotFound;
}

// Two received folders side by side: "Coffer" of coffer 1, "Other" of coffer 2.
class TwoFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(mine());
    fs::create_directories(other());
    ASSERT_TRUE(write_received_mark(mine(), coffer_of(1)));
    ASSERT_TRUE(write_received_mark(other(), coffer_of(2)));
    std::ofstream(other() / "theirs.txt") << "theirs";
  }
  fs::path mine() const { return dir_ / "Coffer"; }
  fs::path other() const { return dir_ / "Other"; }
  // A file ready in the partial folder, moved to `saved`.
  std::expected<void, DownloadError> land(std::string_view saved, std::string_view text) {
    auto prepared = prepare_partial_folder(mine(), coffer_of(1));
    if (!prepared) return std::unexpected(prepared.error());
    std::ofstream(*prepared / "x.plain") << text;
    auto placed = move_partial_into_place(saved, *prepared / "x.plain", mine(), std::nullopt);
    if (!placed) return std::unexpected(placed.error());
    return {};
  }
  // Everything below the other folder, as names.
  std::vector<std::string> other_names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(other())) names.push_back(e.path().lexically_relative(other()));
    std::sort(names.begin(), names.end());
    return names;
  }
  platform::fs::testing::TempDir dir_;
};

TEST_F(TwoFolders, HoldsOnlyAFolderWhoseMarkNamesTheCoffer) {
  EXPECT_TRUE(HeldFolder::hold(mine(), coffer_of(1)));
  EXPECT_TRUE(HeldFolder::hold(mine(), std::nullopt));
  for (const auto& [folder, coffer] : {std::pair{mine(), coffer_of(2)}, std::pair{other(), coffer_of(1)},
                                       std::pair{dir_ / "none", coffer_of(1)}}) {
    auto held = HeldFolder::hold(folder, coffer);
    ASSERT_FALSE(held) << folder;
    EXPECT_TRUE(not_there(std::unexpected(held.error()), folder)) << held.error().message();
  }
}

TEST_F(TwoFolders, AFolderSwappedForALinkToAnotherCoffersFolderGetsNothing) {
  auto held = HeldFolder::hold(mine(), coffer_of(1));
  ASSERT_TRUE(held);
  ASSERT_TRUE(land("a/one.txt", "one"));
  const auto before = other_names();

  fs::rename(mine(), dir_ / "Coffer.moved");
  fs::create_directory_symlink("Other", mine());
  EXPECT_FALSE(held->still_there());
  EXPECT_TRUE(not_there(land("a/two.txt", "two"), mine()));
  EXPECT_TRUE(not_there(remove_partial_folder(mine()), mine()));
  EXPECT_FALSE(received_mark_matches(mine(), coffer_of(2)));
  EXPECT_EQ(other_names(), before);
  EXPECT_EQ(read_all(other() / "theirs.txt"), "theirs");

  // Put back, the same folder is landed in again.
  fs::remove(mine());
  fs::rename(dir_ / "Coffer.moved", mine());
  EXPECT_TRUE(held->still_there());
  ASSERT_TRUE(land("a/two.txt", "two"));
  EXPECT_EQ(read_all(mine() / "a" / "two.txt"), "two");
  ASSERT_TRUE(remove_partial_folder(mine()));
  EXPECT_FALSE(fs::exists(mine() / ".lumbrel-partial"));
  EXPECT_EQ(other_names(), before);
}

TEST_F(TwoFolders, ARemovedFolderMadeAgainIsNotTheHeldOne) {
  auto held = HeldFolder::hold(mine(), coffer_of(1));
  ASSERT_TRUE(held);
  fs::remove_all(mine());
  fs::create_directory(mine());
  EXPECT_FALSE(held->still_there());
  EXPECT_TRUE(not_there(land("one.txt", "one"), mine()));
  EXPECT_TRUE(fs::is_empty(mine()));
}

TEST_F(TwoFolders, ThePartialFolderIsRemovedBeneathTheFolderAndALinkThereIsNotFollowed) {
  fs::create_directory_symlink(other(), mine() / ".lumbrel-partial");
  const auto before = other_names();
  ASSERT_TRUE(remove_partial_folder(mine()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(mine() / ".lumbrel-partial")));
  EXPECT_EQ(other_names(), before);

  auto prepared = prepare_partial_folder(mine(), coffer_of(1));
  ASSERT_TRUE(prepared);
  fs::create_directories(*prepared / "sub" / "deeper");
  std::ofstream(*prepared / "sub" / "deeper" / "left.plain") << "x";
  fs::create_directory_symlink(other(), *prepared / "sub" / "to-other");
  ASSERT_TRUE(remove_partial_folder(mine()));
  EXPECT_FALSE(fs::exists(*prepared));
  EXPECT_EQ(other_names(), before);
  EXPECT_TRUE(remove_partial_folder(mine()));  // gone already
}

}  // namespace
}  // namespace lumbrel_core::download::files
