/*
 * Tests moving a received coffer's folder on a real file system, with a real state database whose
 * update can be made to fail. The fixture records one coffer at in/Photos holding a file with a
 * fixed old time; the tests relocate it and compare the returned path, the place in the row and
 * the files on the disk. The last test needs a second file system, since a move across disks
 * copies the files and gives them new inodes.
 */
#include "lumbrel-core/received/relocate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "lumbrel-core/download/files/files.hpp"
#include "lumbrel-core/download/files/marks.hpp"
#include "lumbrel-core/store/sqlite/open.hpp"
#include "lumbrel-core/testing/store_faults/faulty_state_store.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/fs/testing/temp_dir.hpp"
#include "platform/log/testing/capture.hpp"

namespace lumbrel_core::received {
namespace {

namespace fs = std::filesystem;

struct RelocateFixture {
  platform::fs::testing::TempDir dir;
  std::shared_ptr<lumbrel_core::testing::store_faults::FaultyStateStore> store;
  CofferId id = CofferId(platform::crypto::Ed25519SigningKey::generate().public_key());
  fs::path folder = dir / "in" / "Photos";

  RelocateFixture() {
    auto opened = store::sqlite::open_state_database(dir / "data");
    if (!opened) throw std::runtime_error(opened.error().message());
    store = std::make_shared<lumbrel_core::testing::store_faults::FaultyStateStore>(*opened);
    store::JoinedCoffer row;
    row.coffer_id = id;
    row.output_dir = folder;
    if (!store->insert_joined_coffer(row)) throw std::runtime_error("insert");
    fs::create_directories(folder / "sub");
    std::ofstream(folder / "sub" / "a.jpg") << "picture";
    // Leaves the access time alone and sets the modification time to 1,500,000,000 seconds, so a
    // file written afresh by a move cannot pass for one whose time was kept.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1'500'000'000, 0}};
    ::utimensat(AT_FDCWD, (folder / "sub" / "a.jpg").c_str(), times, 0);
  }
  std::expected<fs::path, checks::RelocateError> relocate(const fs::path& parent) {
    return relocate_received_folder(*store, dir / "data", id, parent);
  }
  fs::path recorded() { return store->get_joined_coffer(id).value()->output_dir; }
};

std::int64_t mtime_of(const fs::path& p) {
  struct stat st {};
  // A missing file gives -1, which matches no expected time, so the comparison fails instead of
  // stopping the test.
  return ::stat(p.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
}

TEST(RelocateReceivedFolder, RefusalsChangeNothing) {
  RelocateFixture f;
  // Into the folder that holds it already: nothing moves, nothing is stored.
  auto same = f.relocate(f.dir / "in");
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, f.folder);
  EXPECT_EQ(f.store->calls("update_joined_coffer"), 0);

  // The target would be in/Photos/sub/Photos, which lies in the folder being moved. Nothing has
  // that name yet and the earlier checks let it through, so the refusal comes from the
  // inside-itself check.
  auto inside = f.relocate(f.folder / "sub");
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().message(), "it could not be moved: a folder cannot go inside itself (" +
                                          (f.folder / "sub" / "Photos").string() + ")");

  fs::create_directories(f.dir / "other");
  // A plain file is enough to refuse: the check asks whether anything has the name, not whether it
  // is a folder.
  std::ofstream(f.dir / "other" / "Photos") << "a file";
  auto there = f.relocate(f.dir / "other");
  ASSERT_FALSE(there);
  EXPECT_EQ(there.error().message(), "a folder called \u201cPhotos\u201d is there already; choose another place");

  // The target would lie in the data folder; check_receive_folder refuses it and its error arrives
  // as the Folder kind.
  auto into_data = f.relocate(f.dir / "data");
  ASSERT_FALSE(into_data);
  EXPECT_TRUE(into_data.error().is<checks::RelocateError::Folder>());

  auto unknown = relocate_received_folder(*f.store, f.dir / "data",
                                          CofferId(platform::crypto::Ed25519SigningKey::generate().public_key()),
                                          f.dir / "new");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "it is not received here any more");

  EXPECT_TRUE(fs::is_regular_file(f.folder / "sub" / "a.jpg"));
  EXPECT_EQ(f.recorded(), f.folder);
  EXPECT_EQ(f.store->calls("update_joined_coffer"), 0);
}

TEST(RelocateReceivedFolder, MovesAndRecordsTheNewPlace) {
  RelocateFixture f;
  fs::create_directories(f.dir / "new");
  auto moved = f.relocate(f.dir / "new");
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*moved, f.dir / "new" / "Photos");
  EXPECT_EQ(f.recorded(), *moved);
  EXPECT_FALSE(fs::exists(f.folder));
  EXPECT_EQ(mtime_of(*moved / "sub" / "a.jpg"), 1'500'000'000);
}

TEST(RelocateReceivedFolder, ARemovedFolderIsReceivedIntoAfreshAtTheNewPlace) {
  // Two ways to lose the folder. Left missing, it is created at the new place and marked there;
  // made again empty, it is moved and, as it has no mark, marked after the move.
  for (const bool made_again : {false, true}) {
    RelocateFixture f;
    fs::remove_all(f.dir / "in");
    if (made_again) fs::create_directories(f.folder);
    fs::create_directories(f.dir / "new");
    auto moved = f.relocate(f.dir / "new");
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(*moved, f.dir / "new" / "Photos");
    EXPECT_EQ(f.recorded(), *moved);
    // Marked as this coffer's, so the next round lands there.
    EXPECT_TRUE(download::files::received_mark_matches(*moved, f.id)) << made_again;
    EXPECT_FALSE(fs::exists(f.folder));
  }
  // A folder that kept its mark keeps it as it is.
  RelocateFixture f;
  ASSERT_TRUE(download::files::write_received_mark(f.folder, f.id));
  fs::create_directories(f.dir / "new");
  ASSERT_TRUE(f.relocate(f.dir / "new"));
  EXPECT_TRUE(download::files::received_mark_matches(f.dir / "new" / "Photos", f.id));
  EXPECT_TRUE(fs::is_regular_file(f.dir / "new" / "Photos" / "sub" / "a.jpg"));
}

TEST(RelocateReceivedFolder, ARefusedUpdatePutsTheFolderBack) {
  RelocateFixture f;
  platform::log::testing::CaptureLog log;
  fs::create_directories(f.dir / "new");
  // Fails one update, the one after the folder has moved, so the old place has to be restored.
  f.store->fail("update_joined_coffer", f.store->busy(), 1);
  auto refused = f.relocate(f.dir / "new");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), f.store->busy().message());
  EXPECT_TRUE(fs::is_regular_file(f.folder / "sub" / "a.jpg"));
  EXPECT_FALSE(fs::exists(f.dir / "new" / "Photos"));
  EXPECT_EQ(f.recorded(), f.folder);
  // Silence shows that the mark was written and the move back succeeded, as a failure of either
  // logs a warning.
  EXPECT_TRUE(log.lines().empty());
}

// Across disks the folder is copied; a refused update copies it back.
TEST(RelocateReceivedFolder, AcrossDisksKeepsTimesAndComesBackWhenRefused) {
  RelocateFixture f;
  struct stat here {}, shm {};
  // Equal device numbers mean one file system, where the folder could simply be renamed and the
  // copy would go untested.
  if (::stat(f.dir.path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  platform::fs::testing::TempDir other("/dev/shm", "lumbrel-relocate-");
  f.store->fail("update_joined_coffer", f.store->busy(), 1);
  ASSERT_FALSE(f.relocate(other.path()));
  EXPECT_TRUE(fs::is_regular_file(f.folder / "sub" / "a.jpg"));
  EXPECT_EQ(mtime_of(f.folder / "sub" / "a.jpg"), 1'500'000'000);
  EXPECT_FALSE(fs::exists(other / "Photos"));

  // Recorded as landed, whole stamp and all; another file's record no longer matches it.
  std::ofstream(f.folder / "b.jpg") << "other";
  const auto stamp_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return download::files::file_stamp_of(st);
  };
  // Taken after the refused move, because copying back gave the file a new inode and change time.
  const auto a = stamp_of(f.folder / "sub" / "a.jpg");
  const auto b = stamp_of(f.folder / "b.jpg");
  // One nanosecond off makes b.jpg differ from its record, so unchanged_files leaves it out; a.jpg
  // matches in every part and is kept for restamping.
  ASSERT_TRUE(f.store->record_downloaded_file(
      f.id, std::vector<store::DownloadedFile>{{"sub/a.jpg", "sub/a.jpg", a.size, a.mtime_ns, a.ctime_ns, {}, a.inode},
                                               {"b.jpg", "b.jpg", b.size, b.mtime_ns + 1, b.ctime_ns, {}, b.inode}}));

  auto moved = f.relocate(other.path());
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(f.recorded(), other / "Photos");
  EXPECT_EQ(mtime_of(other / "Photos" / "sub" / "a.jpg"), 1'500'000'000);
  EXPECT_FALSE(fs::exists(f.folder));
  // The copy has a new inode and change time: the file that was as recorded
  // is recorded as it is now; the other stays as it was recorded.
  const auto rows = f.store->list_downloaded_files(f.id).value();
  ASSERT_EQ(rows.size(), 2u);
  const auto moved_a = stamp_of(other / "Photos" / "sub" / "a.jpg");
  EXPECT_NE(moved_a.inode, a.inode);
  // Here rows[1] is sub/a.jpg: size and modification time survived the copy, so its record takes
  // the new change time and inode.
  EXPECT_EQ((download::files::FileStamp{rows[1].size, rows[1].mtime_ns, rows[1].ctime_ns, rows[1].inode}), moved_a);
  EXPECT_EQ(rows[0].inode, b.inode);
  // b.jpg keeps its off-by-one time, so its record still fails to match and the file is not taken
  // as known.
  EXPECT_EQ(rows[0].mtime_ns, b.mtime_ns + 1);
}

}  // namespace
}  // namespace lumbrel_core::received
