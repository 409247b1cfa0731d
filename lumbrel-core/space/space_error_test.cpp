/*
 * Pins the exact texts of the ledger's error and the causes it reports. The expected strings
 * include system error texts and numbers, so they hold for a platform that words and numbers them
 * this way.
 */
#include "lumbrel-core/space/space_error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace lumbrel_core::space {
namespace {

using errors::LockError;
using errors::StoreError;
using platform::error::IoError;

TEST(SpaceError, Messages) {
  struct Case {
    SpaceError error;
    std::string text;
  };
  // The last two entries rely on the implicit conversions from StoreError and LockError, and their
  // texts must come through without a prefix.
  const std::vector<Case> cases{
      {SpaceError::DoesNotFit{100, 99}, "does not fit: needs 100 bytes, 99 are left"},
      {SpaceError::Io{"/mnt/x", IoError::from_errno(ENOENT)},
       "I/O error on /mnt/x: No such file or directory (os error 2)"},
      {StoreError(StoreError::CofferNotFound{}), "this coffer is not in the database"},
      {LockError(LockError::DownloadInUse{}),
       "this coffer is already being downloaded on this device (by another `lumbrel get` or the app)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
  EXPECT_EQ(SpaceError(SpaceError::DoesNotFit{1, 0}).debug(), "DoesNotFit { needed: 1, available: 0 }");
}

TEST(SpaceError, WrappersAddNoLevelToTheChain) {
  // Three errors are nested here, yet the cause is directly the system error: the LockError in the
  // middle is skipped because its text is already the message.
  const SpaceError lock_io{LockError(LockError::Io{"/d/x.lock", IoError::from_errno(EACCES)})};
  ASSERT_NE(lock_io.source(), nullptr);
  EXPECT_EQ(lock_io.source()->message(), "Permission denied (os error 13)");
  const SpaceError sqlite{StoreError(StoreError::Sqlite{{5, 5, "database is locked"}})};
  ASSERT_NE(sqlite.source(), nullptr);
  EXPECT_EQ(sqlite.source()->message(), "database is locked");
  EXPECT_EQ(SpaceError(SpaceError::DoesNotFit{1, 0}).source(), nullptr);
  // A wrapped error without a cause gives null, not a pointer to the wrapped error.
  EXPECT_EQ(SpaceError(StoreError(StoreError::CofferNotFound{})).source(), nullptr);
  const SpaceError io{SpaceError::Io{"/x", IoError::from_errno(EIO)}};
  EXPECT_EQ(io.source()->message(), "Input/output error (os error 5)");
}

}  // namespace
}  // namespace lumbrel_core::space
