#include "quay-blobs/store/fs/delete_set/delete_set.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/fs/testing/temp_dir.hpp"
#include "platform/log/testing/capture.hpp"

namespace quay_blobs::store::fs::delete_set {
namespace {

Hash hash_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> a{};
  a.fill(b);
  return Hash(a);
}

void touch(const std::filesystem::path& p) { std::ofstream(p) << "x"; }

class DeleteSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    opts_ = options::fs_store_options_new(dir_.path());
    std::filesystem::create_directories(opts_.data_dir);
  }
  platform::fs::testing::TempDir dir_;
  options::FsStoreOptions opts_;
};

TEST_F(DeleteSetTest, ApplyDeletesQueuedFilesOnceInOrderAndEmpties) {
  platform::log::testing::CaptureLog log("quay_blobs::store::fs::delete_set=debug");
  const Hash a = hash_of(0x01), b = hash_of(0xff);
  touch(options::data_path(opts_, a));
  touch(options::outboard_path(opts_, a));
  touch(options::data_path(opts_, b));
  DeleteSet set;
  set.add(b, BlobFilePart::Data);
  set.add(a, BlobFilePart::Data);
  set.add(a, BlobFilePart::Data);
  set.apply(opts_);
  EXPECT_FALSE(std::filesystem::exists(options::data_path(opts_, a)));
  EXPECT_FALSE(std::filesystem::exists(options::data_path(opts_, b)));
  EXPECT_TRUE(std::filesystem::exists(options::outboard_path(opts_, a)));
  EXPECT_TRUE(set.pending().empty());
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("deleting Data for " + a.to_hex()), std::string::npos);
  EXPECT_NE(lines[1].find("deleting Data for " + b.to_hex()), std::string::npos);
}

TEST_F(DeleteSetTest, MissingFilesAreSilentAndOtherFailuresWarn) {
  platform::log::testing::CaptureLog log("quay_blobs::store::fs::delete_set=debug");
  const Hash a = hash_of(0x22);
  // A folder at a file's name cannot be removed as a file.
  std::filesystem::create_directories(options::bitfield_path(opts_, a));
  touch(options::bitfield_path(opts_, a) / "inside");
  DeleteSet set;
  set.add(a, {BlobFilePart::Outboard, BlobFilePart::Data, BlobFilePart::Sizes});
  set.apply(opts_);
  EXPECT_EQ(log.count("deleting "), 3u);
  EXPECT_EQ(log.count("WARN"), 0u);
  set.add(a, BlobFilePart::Bitfield);
  set.apply(opts_);
  EXPECT_EQ(log.count("failed to delete Bitfield " + options::bitfield_path(opts_, a).string() + ": "), 1u);
}

TEST_F(DeleteSetTest, ProtectAndClearKeepFiles) {
  const Hash a = hash_of(0x33);
  touch(options::data_path(opts_, a));
  touch(options::outboard_path(opts_, a));
  touch(options::sizes_path(opts_, a));
  DeleteSet set;
  set.add(a, {BlobFilePart::Outboard, BlobFilePart::Data, BlobFilePart::Sizes, BlobFilePart::Bitfield});
  set.protect(a, {BlobFilePart::Data, BlobFilePart::Outboard});
  set.apply(opts_);
  EXPECT_TRUE(std::filesystem::exists(options::data_path(opts_, a)));
  EXPECT_TRUE(std::filesystem::exists(options::outboard_path(opts_, a)));
  EXPECT_FALSE(std::filesystem::exists(options::sizes_path(opts_, a)));
  set.add(a, BlobFilePart::Data);
  set.clear();
  set.apply(opts_);
  EXPECT_TRUE(std::filesystem::exists(options::data_path(opts_, a)));
}

TEST_F(DeleteSetTest, APinnedHashKeepsItsOwnedFilesThroughADelete) {
  auto set = std::make_shared<DeleteSet>();
  const Hash a = hash_of(0x44);
  {
    PinGuard pin(set, std::make_shared<const options::FsStoreOptions>(opts_), a);
    set->add(a, {BlobFilePart::Outboard, BlobFilePart::Data, BlobFilePart::Sizes, BlobFilePart::Bitfield});
    EXPECT_EQ(set->pending(), (std::set<std::pair<Hash, BlobFilePart>>{{a, BlobFilePart::Sizes},
                                                                        {a, BlobFilePart::Bitfield}}));
  }
  set->add(a, BlobFilePart::Data);
  EXPECT_EQ(set->pending().size(), 3u);
}

// A row removed while its hash is pinned marks the hash deleted for every
// pin of it; the last pin to end removes whatever files the writers made.
// A receive pinning while a delete of its hash is queued is marked at once;
// an import finishing is not (it takes the files back).
TEST_F(DeleteSetTest, ADeleteWhilePinnedMarksTheHashUntilItsLastPinEnds) {
  const auto opts = std::make_shared<const options::FsStoreOptions>(opts_);
  const Hash a = hash_of(0x45), b = hash_of(0x46);
  DeleteSet set;
  set.row_deleted(a);  // not pinned: nothing is kept of it
  EXPECT_FALSE(set.deleted_while_pinned(a));
  set.pin(a);
  set.pin(a);
  EXPECT_TRUE(set.pinned(a));
  set.row_deleted(a);
  EXPECT_TRUE(set.deleted_while_pinned(a));
  touch(options::data_path(opts_, a));
  touch(options::sizes_path(opts_, a));
  EXPECT_TRUE(set.unpin(a, *opts));
  EXPECT_TRUE(std::filesystem::exists(options::data_path(opts_, a)));
  EXPECT_TRUE(set.unpin(a, *opts));
  EXPECT_FALSE(std::filesystem::exists(options::data_path(opts_, a)));
  EXPECT_FALSE(std::filesystem::exists(options::sizes_path(opts_, a)));
  EXPECT_FALSE(set.pinned(a));
  EXPECT_FALSE(set.deleted_while_pinned(a));

  set.add(b, BlobFilePart::Sizes);
  set.pin(b);
  EXPECT_FALSE(set.deleted_while_pinned(b));
  set.pin(b, true);
  EXPECT_TRUE(set.deleted_while_pinned(b));
  set.apply(opts_);
  EXPECT_TRUE(set.unpin(b, *opts));
  EXPECT_TRUE(set.unpin(b, *opts));
  touch(options::data_path(opts_, b));
  set.pin(b, true);
  EXPECT_FALSE(set.unpin(b, *opts));
  EXPECT_TRUE(std::filesystem::exists(options::data_path(opts_, b)));

  // The quick end of a pin touches no file: it ends live pins only, and
  // leaves a deleted hash's last pin to the one that removes its files.
  set.pin(b);
  set.pin(b);
  EXPECT_TRUE(set.unpin_live(b));
  set.row_deleted(b);
  EXPECT_FALSE(set.unpin_live(b));
  EXPECT_TRUE(set.pinned(b));
  EXPECT_TRUE(std::filesystem::exists(options::data_path(opts_, b)));
  EXPECT_TRUE(set.unpin(b, *opts));
  EXPECT_FALSE(std::filesystem::exists(options::data_path(opts_, b)));
  EXPECT_TRUE(set.unpin_live(b));  // not pinned at all
}

}  // namespace
}  // namespace quay_blobs::store::fs::delete_set
