/*
 * Pins the exact texts of ShareError's message() and debug(), and what source() returns for
 * wrapping and plain alternatives. LockError fills the Space and Transport wrappers, which take
 * any type derived from the platform's Error, so the forwarding is tested without the types named
 * in the header. The expected I/O texts carry the system's own wording and errno numbers.
 */
#include "lumbrel-core/share/error/share_error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "lumbrel-core/errors/lock_error.hpp"

namespace lumbrel_core::share::error {
namespace {

using errors::LockError;
using errors::StoreError;
using platform::error::IoError;

// The left side of each row converts implicitly: an alternative through the inherited
// constructors, a StoreError through ShareError's own, which wraps it in Store.
TEST(ShareError, Messages) {
  const std::vector<std::pair<ShareError, std::string>> cases = {
      {ShareError::NotOwned{}, "this device does not own that coffer"},
      {ShareError::SeqExhausted{}, "the coffer has signed so many versions that no seq is left"},
      {ShareError::CacheMismatch{"/data/a.txt"}, "the cache returned a different hash than expected for /data/a.txt"},
      {ShareError::DriveMissing{"/media/E"}, "the coffer is not plugged in: /media/E is not its drive (ejected?)"},
      {ShareError::SourceGone{},
       "the coffer's folder is not there (unplugged, moved or renamed?); readers wait until it is back"},
      {ShareError::SourceGone{"Photos"},
       "\u201cPhotos\u201d is not there (unplugged, moved or renamed?); readers wait until it is back"},
      {ShareError::KeeperRunning{}, "the coffer's files already have a keeper"},
      {ShareError::LayoutChanged{}, "the coffer's folders changed while they were read; reading again"},
      {StoreError(StoreError::CofferNotFound{}), "this coffer is not in the database"},
      {ShareError::Io{"/x/.lumbrel-drive", IoError::from_errno(EACCES)},
       "I/O error on /x/.lumbrel-drive: Permission denied (os error 13)"},
      {ShareError::ManifestTooLarge{1'200'000, 70'000'000},
       "the coffer holds too many files (1200000) to send as one; share its folders as several smaller coffers"},
      {ShareError::Space{LockError(LockError::DownloadInUse{})},
       "this coffer is already being downloaded on this device (by another `lumbrel get` or the app)"},
  };
  // The debug form names the alternative of a row that fails.
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text) << error.debug();
}

TEST(ShareError, WrappingAddsNoLevelToTheSourceChain) {
  // A wrapped error that has an I/O error as its source: that I/O error is ours.
  const ShareError space = ShareError::Space{LockError(LockError::Io{"/d/share-ab.lock", IoError::from_errno(EIO)})};
  // The chain is Space, then LockError::Io, then the IoError. Seen from the ShareError the first
  // step is already the IoError, with EIO printed as 5. ASSERT ends the test on null, before the
  // pointer is used below.
  ASSERT_NE(space.source(), nullptr);
  EXPECT_EQ(space.source()->message(), "Input/output error (os error 5)");
  EXPECT_EQ(space.source()->source(), nullptr);

  // The source's message is the SQLite text alone; neither 5 appears in it.
  const ShareError sqlite = StoreError(StoreError::Sqlite{{5, 5, "database is locked"}});
  ASSERT_NE(sqlite.source(), nullptr);
  EXPECT_EQ(sqlite.source()->message(), "database is locked");

  // A wrapped variant without a source gives none.
  EXPECT_EQ(ShareError(StoreError(StoreError::CofferNotFound{})).source(), nullptr);
  EXPECT_EQ(ShareError(ShareError::Transport{LockError(LockError::SetupInUse{})}).source(), nullptr);
  // A plain alternative lands in the catch-all of source().
  EXPECT_EQ(ShareError(ShareError::SourceGone{}).source(), nullptr);

  // Io is no transparent wrapper: its source is the IoError it holds itself.
  const ShareError io = ShareError::Io{"/x", IoError::from_errno(ENOENT)};
  ASSERT_NE(io.source(), nullptr);
  EXPECT_EQ(io.source()->message(), "No such file or directory (os error 2)");
  // The concrete type survives the wrapping: as() finds the LockError again by a dynamic_cast.
  EXPECT_NE(space.get_if<ShareError::Space>()->error.as<LockError>(), nullptr);
}

// Covers the shapes debug() can take: a bare name, a value in parentheses, named fields, an absent
// and a present optional, and a wrapped error inside its wrapper's name.
TEST(ShareError, DebugForms) {
  EXPECT_EQ(ShareError(ShareError::NotOwned{}).debug(), "NotOwned");
  EXPECT_EQ(ShareError(ShareError::CacheMismatch{"/a"}).debug(), "CacheMismatch(\"/a\")");
  EXPECT_EQ(ShareError(ShareError::DriveMissing{"/a"}).debug(), "DriveMissing { path: \"/a\" }");
  EXPECT_EQ(ShareError(ShareError::SourceGone{}).debug(), "SourceGone { name: None }");
  EXPECT_EQ(ShareError(ShareError::SourceGone{"P"}).debug(), "SourceGone { name: Some(\"P\") }");
  EXPECT_EQ(ShareError(StoreError(StoreError::CofferNotFound{})).debug(), "Store(CofferNotFound)");
  EXPECT_EQ(ShareError(ShareError::Space{LockError(LockError::SetupInUse{})}).debug(), "Space(SetupInUse)");
}

}  // namespace
}  // namespace lumbrel_core::share::error
