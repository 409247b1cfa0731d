/*
 * Checks the stop sentences word for word, pairing error kinds with varied advice. One table
 * covers errors that have their own words and proves that they log nothing; a second test covers
 * errors without such words and counts their warnings. Both read the log through a capture object
 * created before the first call.
 */
#include "app/receiving/words/stop_reason.hpp"

#include <gtest/gtest.h>

#include "platform/log/testing/capture.hpp"

namespace lumbrel_app::receiving {
namespace {

using namespace lumbrel_core::errors;
using lumbrel_core::blob::BlobFormatError;

// One row: the error, the advice passed with it, and the full sentence expected. A row may give an
// inner error, such as a RecordError, which converts to DownloadError.
struct Case {
  DownloadError error;
  StopAdvice advice;
  std::string words;
};

// Shared by the five record refusals that mean the record is not this link's; the advice does not
// appear in it, which the LookAgain row confirms.
const std::string not_link = "What came does not belong to this sharing link. Ask the sender for a new one.";
// Shared by the four refusals that mean the record went back.
const std::string went_back =
    "This coffer went back to an older version, which Lumbrel does not take. Ask the sender for a new sharing link.";

TEST(StopReasonWords, EachKindOfFailureHasItsSentence) {
  const std::vector<Case> cases = {
      {RecordError(RecordError::WrongLength{3}), StopAdvice::TryAgain, not_link},
      {RecordError(RecordError::UnsupportedRecordVersion{9}), StopAdvice::TryAgain, not_link},
      {RecordError(RecordError::BadCofferId{}), StopAdvice::TryAgain, not_link},
      {RecordError(RecordError::OtherCoffer{}), StopAdvice::LookAgain, not_link},
      {RecordError(RecordError::BadSignature{}), StopAdvice::TryAgain, not_link},
      {RecordError(RecordError::OlderThanTicket{1, 2}), StopAdvice::TryAgain, went_back},
      {RecordError(RecordError::TicketMismatch{2}), StopAdvice::TryAgain, went_back},
      {RecordError(RecordError::AcceptedMismatch{2}), StopAdvice::TryAgain, went_back},
      {RecordError(RecordError::NotNewerThanAccepted{2, 3}), StopAdvice::TryAgain, went_back},
      {DownloadError::RefusedWrite{"a/\u202Eb.txt", "a link is in its way"}, StopAdvice::TryAgain,
       "\u201ca/\\u{202e}b.txt\u201d cannot be saved in this folder: a shortcut to another place is in its way. Move "
       "the shortcut out of the folder, then use Try again."},
      {ManifestError(ManifestError::EmptyInput{}), StopAdvice::LookAgain,
       "What came from the sender could not be read. Look at it again; if it goes on, ask the sender for a new "
       "sharing link."},
      {BlobFormatError(BlobFormatError::Truncated{}), StopAdvice::TryAgain,
       "What came from the sender could not be read. Use Try again; if it goes on, ask the sender for a new sharing "
       "link."},
      {DownloadError::AppReceives{"/home/u/x"}, StopAdvice::ForgetAndAddAgain,
       "Another Lumbrel program on this computer has this coffer. Close it, then forget it and add the link again."},
      {DownloadError::AppForgetting{}, StopAdvice::TriesByItself,
       "Another Lumbrel program on this computer has this coffer. Close it, then Lumbrel tries again by itself."},
      {DownloadError::Io{"/x", platform::error::IoError(platform::error::IoErrorKind::PermissionDenied, "no")},
       StopAdvice::TryAgain, "Saving it on this computer failed. Use Try again."},
  };
  platform::log::testing::CaptureLog log;
  // The exact comparison also pins the lower-case advice after "then" and the capitalised one
  // after a full stop. The streamed message tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(stop_reason_words(c.error, c.advice), c.words) << c.error.message();
  EXPECT_EQ(log.count("a received coffer stopped"), 0u);
}

TEST(StopReasonWords, OtherErrorsStopPlainlyAndAreLoggedOnce) {
  platform::log::testing::CaptureLog log;
  EXPECT_EQ(stop_reason_words(DownloadError::DownloadCancelled{}, StopAdvice::TriesByItself),
            "It stopped. Lumbrel tries again by itself.");
  EXPECT_EQ(log.count("a received coffer stopped"), 1u);
  EXPECT_EQ(stop_reason_words(FetchError(FetchError::Refused{}), StopAdvice::ForgetAndAddAgain),
            "It stopped. Forget it and add the link again.");
  EXPECT_EQ(stop_reason_words(DownloadError::WrongSize{"a", 1, 2}, StopAdvice::LookAgain),
            "It stopped. Look at it again.");
  // The counts add up over one capture: 1 after the first call, then 3 after two more, so each
  // call writes one line.
  EXPECT_EQ(log.count("a received coffer stopped"), 3u);
}

}  // namespace
}  // namespace lumbrel_app::receiving
