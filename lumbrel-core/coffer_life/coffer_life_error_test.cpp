/*
 * Pins down the exact user texts, two debug forms and the causes of CofferLifeError. The errors
 * are built directly, with no store or drive involved, and each is asked for its text or source.
 */
#include "lumbrel-core/coffer_life/coffer_life_error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace lumbrel_core::coffer_life {
namespace {

using errors::KeyStoreError;
using errors::LockError;
using errors::StoreError;
using platform::error::IoError;
using share::error::ShareError;

TEST(CofferLifeError, Messages) {
  struct Case {
    CofferLifeError error;
    std::string text;
  };
  // The store, key store, share and lock cases go through the converting constructors. Their
  // expected texts are the inner errors' own, with nothing put in front.
  const std::vector<Case> cases{
      {CofferLifeError::NotFound{}, "the coffer is not on this device"},
      {CofferLifeError::Drive{"the drive letter Q: could not be removed"},
       "the drive letter Q: could not be removed; the coffer stays as it is and is finished at the next start"},
      {StoreError(StoreError::CofferNotFound{}), "this coffer is not in the database"},
      {KeyStoreError(KeyStoreError::Backend{"the test store", "no"}), "the test store failed: no"},
      {ShareError(ShareError::Io{"/f/.lumbrel-drive", IoError::from_errno(EROFS)}),
       "I/O error on /f/.lumbrel-drive: Read-only file system (os error 30)"},
      {LockError(LockError::SetupInUse{}), "another Lumbrel program is setting up; try again in a moment"},
      {CofferLifeError::Io{"/d/cache/ab", IoError::from_errno(EACCES)},
       "I/O error on /d/cache/ab: Permission denied (os error 13)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
  EXPECT_EQ(CofferLifeError(CofferLifeError::Drive{"x"}).debug(), "Drive(\"x\")");
  EXPECT_EQ(CofferLifeError(CofferLifeError::NotFound{}).debug(), "NotFound");
}

TEST(CofferLifeError, SourcesPassThroughTheWrappers) {
  // Kept in a named variable because source() points into it; a temporary would be gone by the
  // next line.
  const CofferLifeError io{CofferLifeError::Io{"/p", IoError::from_errno(EIO)}};
  EXPECT_EQ(io.source()->message(), "Input/output error (os error 5)");
  const CofferLifeError share{ShareError(ShareError::Io{"/m", IoError::from_errno(EROFS)})};
  ASSERT_NE(share.source(), nullptr);
  EXPECT_EQ(share.source()->message(), "Read-only file system (os error 30)");
  // Two layers deep: the LockError wraps a StoreError, and the SQLite cause must come through
  // both.
  const CofferLifeError lock{LockError(StoreError(StoreError::Sqlite{{5, 5, "database is locked"}}))};
  ASSERT_NE(lock.source(), nullptr);
  EXPECT_EQ(lock.source()->message(), "database is locked");
  EXPECT_EQ(CofferLifeError(CofferLifeError::Drive{"x"}).source(), nullptr);
  // A wrapped error without a cause gives null; the wrapper does not offer the inner error as a
  // cause instead.
  EXPECT_EQ(CofferLifeError(KeyStoreError(KeyStoreError::UserDenied{"s"})).source(), nullptr);
}

}  // namespace
}  // namespace lumbrel_core::coffer_life
