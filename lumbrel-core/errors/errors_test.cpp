/*
 * Pins the exact wording, debug forms and cause chains of the store, lock, key store and setup
 * errors. Message tests build one error per row and compare its text with a literal through
 * expect_all, so a change of wording has to be made here too. The source tests follow the nesting
 * StoreError in LockError in SetupError and check that wrapping adds neither text nor a level to
 * the chain.
 */
#include <cerrno>
#include <vector>

#include <gtest/gtest.h>

#include "lumbrel-core/errors/key_store_error.hpp"
#include "lumbrel-core/errors/lock_error.hpp"
#include "lumbrel-core/errors/setup_error.hpp"
#include "lumbrel-core/errors/store_error.hpp"

namespace lumbrel_core::errors::errors_test {
namespace {

using platform::error::IoError;

// One row of a table: the text an error gave and the text it must give. DebugForms puts debug()
// output in `message` too.
struct Case {
  std::string message;
  std::string expected;
};

// EXPECT_EQ does not stop at a mismatch, so one run reports every wrong row. A failure names the
// line in this helper, not the row, which has to be found by the two texts printed.
void expect_all(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(c.message, c.expected);
}

// The one StoreError here that carries a cause. The inner braces fill the SQLite failure in the
// order code, extended code, message, as DebugForms shows; both codes are 5.
StoreError sqlite_error() { return StoreError::Sqlite{{5, 5, "database is locked"}}; }

// Covers plain texts, texts with a name or number filled in, and the limits. The byte 0xFF can't
// occur in UTF-8, so the path row expects U+FFFD in its place. The row with schema -1 and -2 shows
// that versions are printed as signed numbers.
TEST(StoreError, Messages) {
  // 2^63, the smallest value that no longer fits a signed 64-bit integer. It is one above
  // max_storable, so it is the first value the three "too large to store" errors can be about.
  const std::uint64_t two_to_63 = 9'223'372'036'854'775'808ULL;
  expect_all({
      {StoreError(StoreError::DeviceExists{}).message(),
       "this device is already set up; its keys are never replaced"},
      {StoreError(StoreError::CofferExists{}).message(), "this coffer is already in the database"},
      {StoreError(StoreError::CofferNotFound{}).message(), "this coffer is not in the database"},
      {StoreError(StoreError::LinkExists{"Photos"}).message(), "the coffer already has an entry called Photos"},
      {StoreError(StoreError::LinkNotFound{"Photos"}).message(), "the coffer has no linked entry called Photos"},
      {StoreError(StoreError::NotNewer{3, 7}).message(), "seq 3 is not newer than 7, the one already stored"},
      {StoreError(StoreError::SeqOutOfRange{two_to_63}).message(), "seq 9223372036854775808 is too large to store"},
      {StoreError(StoreError::TimeOutOfRange{two_to_63}).message(),
       "time 9223372036854775808 ms is too large to store"},
      {StoreError(StoreError::ValueOutOfRange{"mtime", two_to_63}).message(),
       "mtime 9223372036854775808 is too large to store"},
      {StoreError(StoreError::NonUtf8Path{"/home/a\xFF"}).message(), "path is not valid UTF-8: /home/a\uFFFD"},
      {StoreError(StoreError::Inconsistent{"a drive letter must be A to Z"}).message(),
       "inconsistent data: a drive letter must be A to Z"},
      {StoreError(StoreError::NewerDatabase{28, 27}).message(),
       "the database was made by a newer version of Lumbrel (schema 28, this version knows up to 27); update "
       "Lumbrel"},
      {StoreError(StoreError::NewerDatabase{-1, -2}).message(),
       "the database was made by a newer version of Lumbrel (schema -1, this version knows up to -2); update "
       "Lumbrel"},
      {StoreError(StoreError::Corrupt{"a coffer id of 31 bytes"}).message(),
       "the database contains invalid data: a coffer id of 31 bytes"},
      {sqlite_error().message(), "database error: database is locked"},
  });
  // 2^63 - 1, the largest signed 64-bit integer.
  EXPECT_EQ(StoreError::max_storable, 9'223'372'036'854'775'807ULL);
}

// Corrupt carries a detail text but still has no source: a string inside an error is not a cause.
TEST(StoreError, OnlySqliteHasASource) {
  const StoreError e = sqlite_error();
  // ASSERT rather than EXPECT, since the next line dereferences the pointer and a null one must
  // end the test first.
  ASSERT_NE(e.source(), nullptr);
  EXPECT_EQ(e.source()->message(), "database is locked");
  EXPECT_EQ(StoreError(StoreError::CofferNotFound{}).source(), nullptr);
  EXPECT_EQ(StoreError(StoreError::Corrupt{"x"}).source(), nullptr);
}

// Three shapes are pinned: a bare name without fields, named fields in braces, and unnamed values
// in parentheses. Text is quoted and escaped, so a"b comes out as "a\"b", while numbers stay bare.
TEST(StoreError, DebugForms) {
  expect_all({
      {StoreError(StoreError::CofferNotFound{}).debug(), "CofferNotFound"},
      {StoreError(StoreError::NotNewer{3, 7}).debug(), "NotNewer { seq: 3, stored: 7 }"},
      {StoreError(StoreError::LinkExists{"a\"b"}).debug(), "LinkExists(\"a\\\"b\")"},
      {StoreError(StoreError::ValueOutOfRange{"bytes", 9}).debug(), "ValueOutOfRange(\"bytes\", 9)"},
      {sqlite_error().debug(),
       "Sqlite(SqliteFailure { code: 5, extended_code: 5, message: \"database is locked\" })"},
  });
}

// NodeKeyInUse has two wordings, with the other coffer's name and, for nullopt, without it. The Io
// row expects errno 2 (ENOENT) as the system's text followed by the number. The last row wraps a
// StoreError and expects its message with nothing put in front.
TEST(LockError, Messages) {
  expect_all({
      {LockError(LockError::CofferInUse{"Holiday"}).message(),
       "the coffer \u201cHoliday\u201d is already being shared on this device (by another `lumbrel share` or "
       "the app)"},
      {LockError(LockError::NodeKeyInUse{"Old"}).message(),
       "the older coffer \u201cOld\u201d is being shared; coffers made before this version of Lumbrel share one "
       "network identity, so only one of them is shared at a time. Stop it first."},
      {LockError(LockError::NodeKeyInUse{std::nullopt}).message(),
       "another older coffer is being shared; coffers made before this version of Lumbrel share one network "
       "identity, so only one of them is shared at a time. Stop it first."},
      {LockError(LockError::KeyFileInUse{}).message(),
       "another Lumbrel program is using the key file; with a key file, one program at a time (stop the other "
       "one first)"},
      {LockError(LockError::SetupInUse{}).message(), "another Lumbrel program is setting up; try again in a moment"},
      {LockError(LockError::DownloadInUse{}).message(),
       "this coffer is already being downloaded on this device (by another `lumbrel get` or the app)"},
      {LockError(LockError::Io{"/data/setup.lock", IoError::from_errno(ENOENT)}).message(),
       "I/O error on /data/setup.lock: No such file or directory (os error 2)"},
      {LockError(StoreError(StoreError::CofferNotFound{})).message(), "this coffer is not in the database"},
  });
  // An absent name shows as None and a present one as Some("x"), so a log can tell a missing name
  // from an empty one.
  EXPECT_EQ(LockError(LockError::NodeKeyInUse{std::nullopt}).debug(), "NodeKeyInUse { shared: None }");
  EXPECT_EQ(LockError(LockError::NodeKeyInUse{"x"}).debug(), "NodeKeyInUse { shared: Some(\"x\") }");
}

// Io exposes the I/O error it holds as its source, with the system text alone and no path. A
// wrapped StoreError has a source only when it has one itself.
TEST(LockError, SourcesFollowTheConvention) {
  const LockError io(LockError::Io{"/p", IoError::from_errno(EACCES)});
  ASSERT_NE(io.source(), nullptr);
  EXPECT_EQ(io.source()->message(), "Permission denied (os error 13)");
  // A transparent wrapper reports the wrapped error's own source, adding no level.
  const LockError wrapped{sqlite_error()};
  ASSERT_NE(wrapped.source(), nullptr);
  EXPECT_EQ(wrapped.source()->message(), "database is locked");
  // "database is locked" stands here twice because the Sqlite message already quotes its cause,
  // and the chain then adds the cause as its own level. If LockError counted as a level, "database
  // error: database is locked" would appear twice as well.
  EXPECT_EQ(platform::error::chain_text(wrapped), "database error: database is locked: database is locked");
  // Wrapping an error without a cause must not make the wrapped error itself the cause.
  EXPECT_EQ(LockError(StoreError(StoreError::CofferNotFound{})).source(), nullptr);
  EXPECT_EQ(LockError(LockError::SetupInUse{}).source(), nullptr);
}

// The store's name is filled into the sentences, so `s` has to read well in the middle of one. The
// mode is given and printed in octal: 0644 shows as 644, where decimal would give 420.
TEST(KeyStoreError, Messages) {
  const std::string s = "the Secret Service";
  expect_all({
      {KeyStoreError(KeyStoreError::Unavailable{s, "no daemon"}).message(),
       "no secure storage available (the Secret Service): no daemon"},
      {KeyStoreError(KeyStoreError::AccessDenied{s, "locked"}).message(),
       "access to the Secret Service was denied or it is locked: locked"},
      {KeyStoreError(KeyStoreError::UserDenied{s}).message(),
       "you chose Deny, so Lumbrel could not read its keys in the Secret Service"},
      {KeyStoreError(KeyStoreError::NotDurable{s}).message(),
       "the Secret Service does not keep secrets across restarts, so keys would be lost"},
      {KeyStoreError(KeyStoreError::Unreliable{s, "read back other bytes"}).message(),
       "the Secret Service did not give back what was written to it: read back other bytes"},
      {KeyStoreError(KeyStoreError::WrongPassphraseOrDamaged{}).message(),
       "wrong passphrase, or the key file is damaged"},
      {KeyStoreError(KeyStoreError::EmptyPassphrase{}).message(), "the passphrase must not be empty"},
      {KeyStoreError(KeyStoreError::InsecurePermissions{"/k", 0644}).message(),
       "/k can be read by other users (mode 644); run: chmod 600 /k"},
      {KeyStoreError(KeyStoreError::NotAKeyFile{"/k"}).message(), "/k is not an Lumbrel key file"},
      {KeyStoreError(KeyStoreError::UnsupportedKeyFileVersion{"/k", 3}).message(),
       "/k was written by a newer version of Lumbrel (format 3); update Lumbrel"},
      {KeyStoreError(KeyStoreError::InvalidKeyFileParams{"memory 0"}).message(),
       "key file parameters are out of range: memory 0"},
      {KeyStoreError(KeyStoreError::Backend{s, "timeout"}).message(), "the Secret Service failed: timeout"},
      {KeyStoreError(KeyStoreError::Io{"/k", IoError::from_errno(ENOENT)}).message(),
       "I/O error on /k: No such file or directory (os error 2)"},
  });
  // Only Io has an error object beneath it; the detail of Backend is plain text and yields no
  // source.
  EXPECT_NE(KeyStoreError(KeyStoreError::Io{"/k", IoError::from_errno(ENOENT)}).source(), nullptr);
  EXPECT_EQ(KeyStoreError(KeyStoreError::Backend{s, "x"}).source(), nullptr);
}

// In OtherSecretStore the first name is the store the device already uses and the second the one
// this program uses; the first is repeated in the closing advice. The last two rows wrap a
// LockError and a KeyStoreError, whose messages must come through unchanged.
TEST(SetupError, Messages) {
  expect_all({
      {SetupError(SetupError::NoHome{"%LOCALAPPDATA%"}).message(),
       "cannot find your home folder (%LOCALAPPDATA% is not set)"},
      {SetupError(SetupError::KeyMissing{"node-key", "the Secret Service"}).message(),
       "the key node-key is missing from the Secret Service. It was created earlier and is needed by tickets you "
       "already shared; Lumbrel will not replace it. Restore it (e.g. unlock or restore your keyring) and try "
       "again."},
      {SetupError(SetupError::KeyDamaged{"node-key", "the Secret Service"}).message(),
       "the key node-key in the Secret Service is damaged"},
      {SetupError(SetupError::NodeKeyExists{"the Secret Service", "/d/state.sqlite"}).message(),
       "the Secret Service already holds a Lumbrel node key, but the database at /d/state.sqlite is new. Restore "
       "the database or remove the old key yourself; Lumbrel will not overwrite it."},
      {SetupError(SetupError::OtherSecretStore{"a key file", "the Secret Service"}).message(),
       "this device keeps its keys in a key file, but this program uses the Secret Service; keys made here would "
       "be where the database does not look for them. Use the program that uses a key file."},
      {SetupError(SetupError::NodeKeyMismatch{"Photos"}).message(),
       "the network key of the coffer \u201cPhotos\u201d is not the one recorded for it; Lumbrel will not use it "
       "(its links name another). Restore the right key."},
      {SetupError(SetupError::NoDeviceNodeKey{"Photos"}).message(),
       "the coffer \u201cPhotos\u201d uses this device's network key, but the database records none; the "
       "database is inconsistent"},
      {SetupError(LockError(LockError::SetupInUse{})).message(),
       "another Lumbrel program is setting up; try again in a moment"},
      {SetupError(KeyStoreError(KeyStoreError::UserDenied{"x"})).message(),
       "you chose Deny, so Lumbrel could not read its keys in x"},
  });
  EXPECT_EQ(SetupError(SetupError::NoHome{"%LOCALAPPDATA%"}).debug(), "NoHome(\"%LOCALAPPDATA%\")");
  // Two transparent levels still add nothing to the chain.
  const SetupError nested{LockError(sqlite_error())};
  // The SQLite failure sits two wrappers down, StoreError in LockError in SetupError, yet one call
  // to source() reaches it.
  ASSERT_NE(nested.source(), nullptr);
  EXPECT_EQ(nested.source()->message(), "database is locked");
  // The chain ends at the SQLite failure, so a loop that follows source() until null stops here.
  EXPECT_EQ(nested.source()->source(), nullptr);
}

}  // namespace
}  // namespace lumbrel_core::errors::errors_test
