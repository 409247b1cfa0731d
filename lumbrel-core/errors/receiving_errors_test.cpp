/*
 * Pins the wording, debug form and cause of the five error types met while receiving: fetching,
 * checking a manifest record, reading a ticket, choosing a folder and compact decoding. The tests
 * build each error by hand and hand pairs of actual and expected text to expect_all, so no
 * network, disk or database is involved. The expected texts are full literals, so a change of
 * wording in an error's message() has to be made here too. Debug forms and causes are sampled
 * rather than listed for each alternative.
 */
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lumbrel-core/errors/compact_decode_error.hpp"
#include "lumbrel-core/errors/fetch_error.hpp"
#include "lumbrel-core/errors/receive_folder_error.hpp"
#include "lumbrel-core/errors/record_error.hpp"
#include "lumbrel-core/errors/ticket_error.hpp"

namespace lumbrel_core::errors::receiving_errors_test {
namespace {

using platform::error::IoError;

// Both strings are computed while the list is being built, so each message() or debug() call in a
// list has run before the first comparison.
struct Case {
  std::string got;
  std::string expected;
};

// Uses EXPECT_EQ, not ASSERT_EQ, so one wrong text does not hide the others in the list. A failure
// is reported at the line of this loop, so the case has to be recognised by the two strings
// printed.
void expect_all(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

// The detail given to Bind, Unreachable, Interrupted, Protocol and Storage must appear unchanged
// after the colon. The I/O case expects the system's own text and number for EIO, which is 5 on
// Linux, so it depends on the platform's error strings.
TEST(FetchError, Messages) {
  expect_all({
      {FetchError(FetchError::Bind{"no port"}).message(), "could not start networking: no port"},
      {FetchError(FetchError::Unreachable{"timed out"}).message(),
       "could not reach the owner of this coffer: timed out"},
      {FetchError(FetchError::NoRecord{}).message(), "the owner has no manifest to offer for this coffer yet"},
      {FetchError(FetchError::UnknownCoffer{}).message(), "the owner does not share this coffer (anymore)"},
      {FetchError(FetchError::Refused{}).message(), "the owner refused to send this data"},
      {FetchError(FetchError::NotReady{}).message(),
       "the owner is still preparing this data; asking again shortly"},
      {FetchError(FetchError::Corrupt{}).message(),
       "received data does not match its hash; the owner's copy is damaged"},
      {FetchError(FetchError::OwnerFailed{}).message(),
       "the owner could not read its own copy of the data (it may be damaged); ask the owner to share again"},
      {FetchError(FetchError::Interrupted{"reset"}).message(), "the transfer was interrupted: reset"},
      {FetchError(FetchError::Cancelled{}).message(), "the transfer was cancelled"},
      {FetchError(FetchError::Protocol{"short hash"}).message(), "the peer sent an invalid response: short hash"},
      {FetchError(FetchError::Storage{"disk full"}).message(), "local blob storage failed: disk full"},
      {FetchError(IoError::from_errno(EIO)).message(), "I/O error: Input/output error (os error 5)"},
  });
}

// The cause's text lacks the "I/O error: " that FetchError::message() puts in front, which shows
// that source() returns the inner IoError and not the FetchError again.
TEST(FetchError, OnlyIoHasASource) {
  const FetchError io{IoError::from_errno(EIO)};
  // ASSERT_NE ends the test on null, so the next line never calls through a null pointer.
  ASSERT_NE(io.source(), nullptr);
  EXPECT_EQ(io.source()->message(), "Input/output error (os error 5)");
  EXPECT_EQ(FetchError(FetchError::Refused{}).source(), nullptr);
  EXPECT_EQ(FetchError(FetchError::Interrupted{"x"}).source(), nullptr);
  // An alternative without data prints as its bare name, with no parentheses. The detail a"b must
  // come out quoted and with its inner quote escaped, as Protocol("a\"b").
  expect_all({
      {FetchError(FetchError::Refused{}).debug(), "Refused"},
      {FetchError(FetchError::Protocol{"a\"b"}).debug(), "Protocol(\"a\\\"b\")"},
  });
}

// Covers all nine alternatives of RecordError. The length 138 is one more than the 137 bytes of a
// signed record, 73 for the record and 64 for the signature. Where two numbers are given, the
// first is the seq of the refused record: {3, 5} reads "3 is older than 5".
TEST(RecordError, Messages) {
  expect_all({
      {RecordError(RecordError::WrongLength{138}).message(), "manifest record has 138 bytes, expected 137"},
      {RecordError(RecordError::UnsupportedRecordVersion{7}).message(), "unsupported manifest record version 7"},
      {RecordError(RecordError::BadCofferId{}).message(), "manifest record has an invalid coffer id"},
      {RecordError(RecordError::OtherCoffer{}).message(), "manifest record belongs to another coffer"},
      {RecordError(RecordError::BadSignature{}).message(), "manifest record signature is invalid"},
      {RecordError(RecordError::OlderThanTicket{3, 5}).message(),
       "manifest record 3 is older than 5, the one in the ticket"},
      {RecordError(RecordError::TicketMismatch{4}).message(),
       "manifest record 4 names a different manifest than the ticket with the same seq"},
      {RecordError(RecordError::AcceptedMismatch{4}).message(),
       "manifest record 4 names a different manifest than the one already accepted with the same seq"},
      {RecordError(RecordError::NotNewerThanAccepted{4, 9}).message(),
       "manifest record 4 is not newer than 9, the latest already accepted"},
  });
  // One sample of each debug layout: a single positional value in parentheses, named fields in
  // braces, and a bare name.
  expect_all({
      {RecordError(RecordError::WrongLength{0}).debug(), "WrongLength(0)"},
      {RecordError(RecordError::OlderThanTicket{3, 5}).debug(), "OlderThanTicket { seq: 3, ticket_seq: 5 }"},
      {RecordError(RecordError::BadSignature{}).debug(), "BadSignature"},
  });
  // RecordError does not override source(), so this checks what it inherits.
  EXPECT_EQ(RecordError(RecordError::BadSignature{}).source(), nullptr);
}

TEST(RecordError, SignedRecordDebugListsTheSignatureBytes) {
  std::array<std::uint8_t, 64> sig{};
  // Gives each byte a different value that still fits in 8 bits: the last is 63 * 4 = 252. The
  // start "0, 4, 8" and the end "248, 252" then prove the order and that bytes print as decimal
  // numbers.
  for (std::size_t i = 0; i < sig.size(); ++i) sig[i] = static_cast<std::uint8_t>(i * 4);
  const std::string got = signed_manifest_record_debug("ManifestRecord { seq: 1 }", sig);
  EXPECT_TRUE(got.starts_with("SignedManifestRecord { record: ManifestRecord { seq: 1 }, signature: [0, 4, 8, "))
      << got;
  EXPECT_TRUE(got.ends_with(", 248, 252] }")) << got;
}

// The first case builds its expected text from link_prefix, so a changed prefix does not break it.
// The numbers 9 and 2000 lie above the limits of 8 and 1024 that their sentences name.
TEST(TicketError, Messages) {
  expect_all({
      {TicketError(TicketError::NotATicket{}).message(),
       "this is not an Lumbrel ticket (expected " + std::string(link_prefix) + "\u2026)"},
      {TicketError(TicketError::TooLong{}).message(), "the ticket is too long to be an Lumbrel ticket"},
      {TicketError(TicketError::MissingSecret{}).message(),
       "the ticket has no key at its end; was the whole link copied?"},
      {TicketError(TicketError::PublicPartDamaged{}).message(),
       "the ticket is damaged or incomplete; ask for it again"},
      {TicketError(TicketError::SecretPartDamaged{}).message(),
       "the key part of the ticket is damaged, incomplete, or from another ticket"},
      {TicketError(TicketError::UnsupportedVersion{2}).message(),
       "this ticket was made by a newer version of Lumbrel (format 2); update Lumbrel"},
      {TicketError(TicketError::InvalidCofferId{}).message(), "the ticket contains an invalid coffer id"},
      {TicketError(TicketError::TooManyAddressHints{9}).message(),
       "the ticket has 9 address hints, at most 8 are allowed"},
      {TicketError(TicketError::InvalidRelayUrl{}).message(), "the ticket contains an invalid relay URL"},
      {TicketError(TicketError::PublicPartTooLong{2000}).message(),
       "the ticket's public part is 2000 bytes, at most 1024 are allowed"},
  });
  // Only the two ends of the prefix are pinned, leaving the host between them free. The closing
  // "#" puts what follows into the URL fragment, which browsers do not send to the server.
  EXPECT_TRUE(link_prefix.starts_with("https://"));
  EXPECT_TRUE(link_prefix.ends_with("/s/#"));
  EXPECT_EQ(TicketError(TicketError::TooManyAddressHints{9}).debug(), "TooManyAddressHints(9)");
  EXPECT_EQ(TicketError(TicketError::TooLong{}).source(), nullptr);
}

// Goes through all three alternatives and all three relations. The StoreError case expects the
// store's sentence with nothing added around it.
TEST(ReceiveFolderError, Messages) {
  // The curly quotes belong to this description; message() inserts `what` as it stands and adds
  // none.
  const std::string what = "the folder of the received coffer \u201cPhotos\u201d";
  expect_all({
      {ReceiveFolderError(ReceiveFolderError::Taken{"/home/a/in", PathRelation::IsInside, what}).message(),
       "/home/a/in is inside the folder of the received coffer \u201cPhotos\u201d, which only Lumbrel may use"},
      {ReceiveFolderError(ReceiveFolderError::Taken{"/d", PathRelation::Is, "Lumbrel's data folder"}).message(),
       "/d is Lumbrel's data folder, which only Lumbrel may use"},
      {ReceiveFolderError(ReceiveFolderError::Shared{"/x", PathRelation::Contains, what, "pick another"}).message(),
       "/x contains the folder of the received coffer \u201cPhotos\u201d: pick another"},
      {ReceiveFolderError(StoreError(StoreError::CofferNotFound{})).message(),
       "this coffer is not in the database"},
  });
  // The path and `what` are quoted in the debug form, while the relation is printed bare, as an
  // enumerator's name.
  EXPECT_EQ(ReceiveFolderError(ReceiveFolderError::Taken{"/d", PathRelation::IsInside, "w"}).debug(),
            "Taken { path: \"/d\", relation: IsInside, what: \"w\" }");
  EXPECT_EQ(ReceiveFolderError(ReceiveFolderError::Taken{"/d", PathRelation::Is, "w"}).source(), nullptr);
  // Three layers deep: SqliteError in StoreError in ReceiveFolderError. source() must skip the
  // middle one and yield the SqliteError, whose text has no "database error: " in front.
  const ReceiveFolderError store{StoreError(StoreError::Sqlite{{5, 5, "database is locked"}})};
  ASSERT_NE(store.source(), nullptr);
  EXPECT_EQ(store.source()->message(), "database is locked");
}

TEST(CompactDecodeError, Messages) {
  using K = CompactDecodeError::Kind;
  expect_all({
      {CompactDecodeError(K::UnexpectedEnd).message(), "Hit the end of buffer, expected more data"},
      {CompactDecodeError(K::BadBool).message(), "Found a bool that wasn't 0 or 1"},
      {CompactDecodeError(K::BadUtf8).message(), "Tried to parse invalid utf-8"},
  });
  // Only asks for some text, so the wording for BadVarint can change without breaking this test.
  EXPECT_FALSE(CompactDecodeError(K::BadVarint).message().empty());
}

}  // namespace
}  // namespace lumbrel_core::errors::receiving_errors_test
