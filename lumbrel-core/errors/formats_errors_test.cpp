/*
 * Pins the exact wording, debug form and cause of manifest and download errors, including errors
 * wrapped inside one another. The message tests build tables of actual and expected strings and
 * hand them to one comparing helper, while the source tests follow source() and check which error
 * it lands on. Together they fix which wrappers are transparent, meaning that they pass on the
 * inner error's cause, and which present the inner error itself as the cause. The expected errno
 * numbers and texts are those of Linux.
 */
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lumbrel-core/errors/download_error.hpp"
#include "lumbrel-core/errors/manifest_error.hpp"

namespace lumbrel_core::errors::formats_errors_test {
namespace {

using blob::BlobFormatError;
using platform::error::IoError;
using K = CompactDecodeError::Kind;

// Both strings are already rendered when a case is built, so no error object has to outlive the
// table.
struct Case {
  std::string got;
  std::string expected;
};

// EXPECT_EQ does not stop the loop, so one run shows all mismatches. A failure is reported at this
// line and not at the table row, so the printed strings are what identifies the case.
void expect_all(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(ManifestError, Messages) {
  // Filesystem paths appear unquoted, with the invalid byte 0xFF replaced by U+FFFD. Paths and
  // names read from a manifest appear quoted and escaped, so the newline in the NotSorted case
  // comes out as a backslash and an n, and the message stays on one line.
  expect_all({
      {ManifestError(ManifestError::NotADirectory{"/home/a/f.txt"}).message(),
       "coffer root is not a directory: /home/a/f.txt"},
      {ManifestError(ManifestError::NonUtf8Path{"/x/\xff"}).message(), "path is not valid UTF-8: /x/\uFFFD"},
      {ManifestError(ManifestError::Io{"/x/a", IoError::from_errno(EACCES)}).message(),
       "I/O error at /x/a: Permission denied (os error 13)"},
      {ManifestError(ManifestError::Blob{"/x/a", BlobFormatError::PlaintextChanged{}}).message(),
       "cannot encrypt /x/a: plaintext changed while it was being encrypted"},
      {ManifestError(ManifestError::InvalidPath{"a//b"}).message(), "invalid path in manifest: \"a//b\""},
      {ManifestError(ManifestError::NotSorted{"b\na"}).message(),
       "manifest entries are not strictly sorted by path at \"b\\na\""},
      {ManifestError(ManifestError::InvalidName{"say \"hi\""}).message(),
       "invalid coffer name in manifest: \"say \\\"hi\\\"\""},
      {ManifestError(ManifestError::UnsupportedVersion{3}).message(), "unsupported manifest format version 3"},
      {ManifestError(ManifestError::TrailingBytes{3}).message(), "manifest has 3 trailing bytes"},
      {ManifestError(ManifestError::EmptyInput{}).message(), "manifest is empty input"},
      {ManifestError(CompactDecodeError(K::UnexpectedEnd)).message(),
       "malformed manifest: Hit the end of buffer, expected more data"},
      {ManifestError(CompactDecodeError(K::BadBool)).message(), "malformed manifest: Found a bool that wasn't 0 or 1"},
  });
  EXPECT_EQ(ManifestError(ManifestError::TrailingBytes{3}).debug(), "TrailingBytes(3)");
  // The CompactDecodeError converts implicitly to the Malformed alternative, whose name then wraps
  // the kind.
  EXPECT_EQ(ManifestError(CompactDecodeError(K::BadUtf8)).debug(), "Malformed(BadUtf8)");
}

TEST(ManifestError, SourcesOfIoBlobAndMalformedOnly) {
  const ManifestError io{ManifestError::Io{"/x", IoError::from_errno(EIO)}};
  EXPECT_EQ(io.source()->message(), "Input/output error (os error 5)");
  const ManifestError blob{ManifestError::Blob{"/x", BlobFormatError::Truncated{}}};
  // ASSERT_NE ends the test here on null, because the next line dereferences the pointer.
  ASSERT_NE(blob.source(), nullptr);
  EXPECT_EQ(blob.source()->message(), "blob is truncated");  // the cipher's error itself: not transparent
  const ManifestError malformed{CompactDecodeError(K::BadBool)};
  EXPECT_EQ(malformed.source()->message(), "Found a bool that wasn't 0 or 1");
  // Alternatives that hold no nested error have no cause, whether they are empty or carry only
  // text.
  EXPECT_EQ(ManifestError(ManifestError::EmptyInput{}).source(), nullptr);
  EXPECT_EQ(ManifestError(ManifestError::InvalidName{"x"}).source(), nullptr);
}

TEST(DownloadError, Messages) {
  // Fetch, manifest, blob format and store errors show their own message unchanged, whereas a
  // RecordError gets a prefix saying that the owner's record was rejected. WrongSize takes the
  // path, then the expected size, then the size received.
  expect_all({
      {DownloadError(DownloadError::DownloadCancelled{}).message(),
       "the download was cancelled; run the same command again to resume"},
      {DownloadError(DownloadError::Reconnect{}).message(), "connecting again to look for a direct path"},
      {DownloadError(RecordError(RecordError::BadSignature{})).message(),
       "the owner's manifest record was rejected: manifest record signature is invalid"},
      {DownloadError(DownloadError::WrongSize{"a/b.txt", 10, 7}).message(), "a/b.txt: expected 10 bytes, got 7"},
      {DownloadError(DownloadError::RefusedWrite{"a/b", "a folder is in the way"}).message(),
       "refusing to write a/b: a folder is in the way"},
      {DownloadError(FetchError(FetchError::Refused{})).message(), "the owner refused to send this data"},
      {DownloadError(ManifestError(ManifestError::EmptyInput{})).message(), "manifest is empty input"},
      {DownloadError(BlobFormatError(BlobFormatError::Truncated{})).message(), "blob is truncated"},
      {DownloadError(StoreError(StoreError::CofferNotFound{})).message(), "this coffer is not in the database"},
      {DownloadError(DownloadError::AppReceives{"/home/u/In"}).message(),
       "Lumbrel (the app) receives this coffer, into /home/u/In; use the app, or forget the coffer there first"},
      {DownloadError(DownloadError::AppForgetting{}).message(),
       "this coffer is being forgotten by Lumbrel (the app); open the app to finish that, then try again"},
      {DownloadError(DownloadError::Io{"/in/a", IoError::from_errno(ENOSPC)}).message(),
       "I/O error on /in/a: No space left on device (os error 28)"},
  });
  // Several named fields print in braces, while a single wrapped error prints in parentheses, as
  // the next check shows.
  EXPECT_EQ(DownloadError(DownloadError::WrongSize{"a", 1, 2}).debug(),
            "WrongSize { path: \"a\", expected: 1, got: 2 }");
  EXPECT_EQ(DownloadError(FetchError(FetchError::Refused{})).debug(), "Fetch(Refused)");
}

TEST(DownloadError, WrappersPassTheirSourcesUp) {
  // The IoError is wrapped twice, first as FetchError::Io and then in the DownloadError. The cause
  // is the IoError itself, so neither wrapper shows up as a step of its own in the chain.
  const DownloadError fetch_io{FetchError(IoError::from_errno(ECONNRESET))};
  ASSERT_NE(fetch_io.source(), nullptr);
  EXPECT_EQ(fetch_io.source()->message(), "Connection reset by peer (os error 104)");
  // A transparent wrapper around an error without a cause has none either; it does not fall back
  // to the wrapped error.
  EXPECT_EQ(DownloadError(FetchError(FetchError::Refused{})).source(), nullptr);
  // ManifestError names the blob error as its cause, and DownloadError hands on that same cause.
  // Returning the ManifestError here would repeat text that message() already contains.
  const DownloadError manifest_blob{ManifestError(ManifestError::Blob{"/x", BlobFormatError::Truncated{}})};
  EXPECT_EQ(manifest_blob.source()->message(), "blob is truncated");
  const DownloadError cipher_io{BlobFormatError(IoError::from_errno(EIO))};
  EXPECT_EQ(cipher_io.source()->message(), "Input/output error (os error 5)");
  const DownloadError store{StoreError(StoreError::Sqlite{{5, 5, "database is locked"}})};
  EXPECT_EQ(store.source()->message(), "database is locked");
  // RecordError is the exception: the cause is the RecordError itself, matching the prefix its
  // message gets. The 138 is the length received, and the 137 in the text comes from the error's
  // own wording.
  const DownloadError rejected{RecordError(RecordError::WrongLength{138})};
  ASSERT_NE(rejected.source(), nullptr);
  EXPECT_EQ(rejected.source()->message(), "manifest record has 138 bytes, expected 137");
  EXPECT_EQ(DownloadError(DownloadError::Reconnect{}).source(), nullptr);
}

}  // namespace
}  // namespace lumbrel_core::errors::formats_errors_test
