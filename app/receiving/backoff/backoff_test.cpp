/*
 * Checks the waiting decision against tables of failures, then the helpers around it: the patience
 * for a record that went back, the quick redial, and the words shown to the user. The functions
 * keep no state between calls, so each test passes in the last wait itself, or feeds one result
 * into the next call. Reasons are compared whole, with their texts, so a changed escape or folder
 * name fails here as surely as a changed kind. The sentences are pinned word for word, so
 * rewording one means changing it here too.
 */
#include "app/receiving/backoff/backoff.hpp"

#include <gtest/gtest.h>

namespace lumbrel_app::receiving::backoff {
namespace {

using lumbrel_core::errors::DownloadError;
using lumbrel_core::errors::FetchError;
using lumbrel_core::errors::RecordError;
using lumbrel_core::errors::StoreError;
using lumbrel_core::space::SpaceError;
using platform::error::IoError;
using platform::error::IoErrorKind;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
namespace wr = wait_reason;

DownloadError fetch(FetchError f) { return DownloadError(std::move(f)); }
// The path is fixed, and its last part is what a NotWritable reason must name: "/r/a" gives the
// "a" expected in the table.
DownloadError io(IoErrorKind kind) {
  return DownloadError(DownloadError::Io{"/r/a", IoError(kind, "it failed")});
}
// Decides with no room problem. The default last wait of zero stands for a first failure, so a
// growing wait then comes out at its 15 s floor.
NextWait decide(const DownloadError& e, nanoseconds last = {}) { return backoff_after_error(e, std::nullopt, last); }

TEST(Backoff, GrowingWaitsDoubleBetween15And300Seconds) {
  // The rows sit on both sides of each limit: 7.5 s doubles to exactly 15 s and 8 s to 16 s, while
  // 150 s doubles to exactly 300 s and 150.5 s would be 301 s, so it is cut. Doubling
  // nanoseconds::max() would overflow the signed count, so the upper limit has to take effect
  // without that multiplication.
  const std::vector<std::pair<nanoseconds, nanoseconds>> cases{
      {seconds(0), seconds(15)},       {milliseconds(7500), seconds(15)}, {seconds(8), seconds(16)},
      {seconds(20), seconds(40)},      {seconds(150), seconds(300)},      {milliseconds(150500), seconds(300)},
      {seconds(160), seconds(300)},    {seconds(300), seconds(300)},
      {nanoseconds::max(), seconds(300)}};
  for (const auto& [last, want] : cases) EXPECT_EQ(growing_wait(last), want) << last.count();

  // The same unreachable owner again and again, each time with the wait before.
  const auto away = fetch(FetchError::Unreachable{"timed out"});
  nanoseconds last{};
  std::vector<nanoseconds> waits;
  for (int i = 0; i < 7; ++i) {
    auto next = decide(away, last);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->reason, WaitReason(wr::SenderAway{"timed out"}));
    // Records the wait and hands it to the next round in one step; without that each round would
    // start from zero and wait 15 s again. After 240 s the double is 480 s, which is cut to 300 s.
    waits.push_back(last = next->wait);
  }
  EXPECT_EQ(waits, (std::vector<nanoseconds>{seconds(15), seconds(30), seconds(60), seconds(120), seconds(240),
                                             seconds(300), seconds(300)}));
}

TEST(Backoff, EachFailureHasItsReasonAndWait) {
  // With 40 s as the last wait, the wait alone tells which rule was used: a growing wait gives 80
  // s, one capped for the folder 30 s, and the fixed ones 15 s or 300 s.
  const nanoseconds last = seconds(40);
  struct Case {
    DownloadError error;
    std::optional<Wait> want;
  };
  // Takes the expected text from the error itself, so these rows check that the message is carried
  // over without pinning its wording.
  const auto msg = [](const DownloadError& e) { return e.message(); };
  std::vector<Case> cases;
  // The failures down to the cancelled fetch are not waited out: the answer is none even though a
  // last wait is given.
  cases.push_back({DownloadError(DownloadError::DownloadCancelled{}), std::nullopt});
  cases.push_back({DownloadError(DownloadError::Reconnect{}), std::nullopt});
  cases.push_back({DownloadError(RecordError(RecordError::OtherCoffer{})), std::nullopt});
  cases.push_back({DownloadError(StoreError(StoreError::CofferNotFound{})), std::nullopt});
  cases.push_back({DownloadError(DownloadError::AppReceives{"/x"}), std::nullopt});
  cases.push_back({DownloadError(DownloadError::AppForgetting{}), std::nullopt});
  cases.push_back({fetch(FetchError::Cancelled{}), std::nullopt});
  // Damage goes straight to 300 s instead of doubling 40 s to 80 s, both for a wrong size and for
  // the corrupt fetch below.
  const auto wrong = DownloadError(DownloadError::WrongSize{"a", 1, 2});
  cases.push_back({wrong, Wait{wr::Damaged{msg(wrong)}, seconds(300)}});
  // The wait grows to 80 s first and is then cut to the folder limit of 30 s.
  const auto refused = DownloadError(DownloadError::RefusedWrite{"a/b", "a link is in its way"});
  cases.push_back({refused, Wait{wr::NotSavable{msg(refused)}, seconds(30)}});
  cases.push_back({fetch(FetchError::UnknownCoffer{}), Wait{wr::LinkNotShared{}, seconds(300)}});
  // A refusal and a failure on the owner's side give the same reason, and both waits grow.
  cases.push_back({fetch(FetchError::Refused{}), Wait{wr::Changing{}, seconds(80)}});
  cases.push_back({fetch(FetchError::OwnerFailed{}), Wait{wr::Changing{}, seconds(80)}});
  const auto corrupt = fetch(FetchError::Corrupt{});
  cases.push_back({corrupt, Wait{wr::Damaged{msg(corrupt)}, seconds(300)}});
  // NotReady and NoRecord count as the sender being away and carry the error's whole message;
  // Interrupted and Unreachable carry just the text they were given.
  const auto not_ready = fetch(FetchError::NotReady{});
  cases.push_back({not_ready, Wait{wr::SenderAway{msg(not_ready)}, seconds(80)}});
  const auto no_record = fetch(FetchError::NoRecord{});
  cases.push_back({no_record, Wait{wr::SenderAway{msg(no_record)}, seconds(80)}});
  cases.push_back({fetch(FetchError::Interrupted{"reset"}), Wait{wr::SenderAway{"reset"}, seconds(80)}});
  using Answer = lumbrel_core::errors::fetch_error::OwnerAnswer;
  // With no particular answer recorded, the text is kept as the sender being away. The rows below
  // give an answer, which picks another reason and drops the text.
  cases.push_back({fetch(FetchError::Unreachable{"timed out"}), Wait{wr::SenderAway{"timed out"}, seconds(80)}});
  cases.push_back({fetch(FetchError::Unreachable{"no alpn", Answer::ProtocolNotSpoken}),
                   Wait{wr::VersionsApart{}, seconds(80)}});
  using Update = wr::VersionsApart::Update;
  // The answer describes the owner's side: an older protocol there means the sender has to update,
  // a newer one means this program does.
  cases.push_back({fetch(FetchError::Unreachable{"no alpn", Answer::OlderProtocol}),
                   Wait{wr::VersionsApart{Update::Sender}, seconds(80)}});
  cases.push_back({fetch(FetchError::Unreachable{"no alpn", Answer::NewerProtocol}),
                   Wait{wr::VersionsApart{Update::This}, seconds(80)}});
  cases.push_back({fetch(FetchError::Unreachable{"key", Answer::OtherKey}), Wait{wr::OtherAnswered{}, seconds(80)}});
  // A socket that cannot be bound and failing storage are troubles of this computer, so they are
  // not blamed on the sender.
  const auto bind = fetch(FetchError::Bind{"no socket"});
  cases.push_back({bind, Wait{wr::LocalFailure{msg(bind)}, seconds(80)}});
  const auto storage = fetch(FetchError::Storage{"disk"});
  cases.push_back({storage, Wait{wr::LocalFailure{msg(storage)}, seconds(80)}});
  // The I/O error alone gives the default `removed` of false, the case where the disk may just be
  // away.
  cases.push_back({io(IoErrorKind::NotFound), Wait{wr::FolderMissing{}, seconds(15)}});
  cases.push_back({io(IoErrorKind::PermissionDenied), Wait{wr::NotWritable{"a"}, seconds(15)}});
  // A refusal inside the partial folder names the folder around it, "In", since that is the one
  // the user knows.
  cases.push_back({DownloadError(DownloadError::Io{"/r/In/.lumbrel-partial", IoError(IoErrorKind::PermissionDenied, "no")}),
                   Wait{wr::NotWritable{"In"}, seconds(15)}});
  cases.push_back({io(IoErrorKind::ReadOnlyFilesystem), Wait{wr::NotWritable{"a"}, seconds(15)}});
  // A full disk under the received files waits a fixed 300 s, unlike the full records disk below,
  // whose wait doubles from 40 s to 80 s.
  cases.push_back({io(IoErrorKind::StorageFull), Wait{wr::DiskFull{}, seconds(300)}});
  // The records' disk full is waited out, growing; the database's other failures are not.
  const StoreError records_full(StoreError::Sqlite{platform::sqlite::SqliteError(13, 13, "database or disk is full")});
  cases.push_back({DownloadError(records_full), Wait{wr::DiskFull{true}, seconds(80)}});
  const StoreError busy(StoreError::Sqlite{platform::sqlite::SqliteError(5, 5, "database is locked")});
  cases.push_back({DownloadError(busy), std::nullopt});
  const auto other_io = io(IoErrorKind::Other);
  cases.push_back({other_io, Wait{wr::LocalFailure{msg(other_io)}, seconds(80)}});
  for (const auto& c : cases) EXPECT_EQ(decide(c.error, last), c.want) << c.error.message();
  // A refused write is the folder's to put right: tried again from 15 s, never
  // longer apart than its longest wait.
  EXPECT_EQ(decide(refused, {})->wait, seconds(15));
  // Doubling 300 s is first held at 300 s and then cut to 30 s, so a long wait left by another
  // failure does not carry over to this one.
  EXPECT_EQ(decide(refused, longest_wait)->wait, longest_folder_wait);
  // A missing folder waits 15 s however long the last wait was.
  EXPECT_EQ(decide(io(IoErrorKind::NotFound), seconds(300))->wait, seconds(15));
}

TEST(Backoff, ARoomProblemDecidesAlone) {
  const SpaceError no_fit(SpaceError::DoesNotFit{2'500'000'000, 999});
  const auto cancelled = DownloadError(DownloadError::DownloadCancelled{});
  // A cancelled download alone would give none, yet the room problem still yields a wait. It is
  // the fixed 300 s, although a growing wait from zero would be 15 s.
  EXPECT_EQ(backoff_after_error(cancelled, no_fit, seconds(0)), (Wait{wr::NoRoom{2'500'000'000, 999}, seconds(300)}));
  const SpaceError other(SpaceError::Io{"/d", IoError(IoErrorKind::Other, "probe failed")});
  // Corrupt alone would be Damaged with 300 s. The failed probe replaces both the reason and the
  // wait, which grows from 20 s to 40 s.
  auto next = backoff_after_error(fetch(FetchError::Corrupt{}), other, seconds(20));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->reason, WaitReason(wr::LocalFailure{other.message()}));
  EXPECT_EQ(next->wait, seconds(40));
  // But the records' full disk, which is what ended the round, is named.
  const StoreError records_full(StoreError::Sqlite{platform::sqlite::SqliteError(13, 13, "database or disk is full")});
  // The one failure here that outranks a room problem: the result is the records' disk growing to
  // 40 s, not NoRoom with 300 s.
  EXPECT_EQ(backoff_after_error(DownloadError(records_full), no_fit, seconds(20)),
            (Wait{wr::DiskFull{true}, seconds(40)}));
}

TEST(Backoff, ARecordThatWentBackIsWaitedOutForThePatienceOnly) {
  const DownloadError older(RecordError(RecordError::NotNewerThanAccepted{4, 7}));
  const DownloadError below_link(RecordError(RecordError::OlderThanTicket{2, 3}));
  EXPECT_EQ(decide(older), std::nullopt);  // decided by the caller, who knows for how long
  EXPECT_EQ(wait_out_going_back(older, seconds(0), {}), (Wait{wr::Changing{}, seconds(15)}));
  // At 299 s the patience still holds, and the wait doubles from the last one as usual, 40 s to 80
  // s.
  EXPECT_EQ(wait_out_going_back(older, seconds(299), seconds(40)), (Wait{wr::Changing{}, seconds(80)}));
  // The limit itself is outside: exactly 300 s already stops.
  EXPECT_EQ(wait_out_going_back(older, going_back_patience, {}), std::nullopt);
  // This record is older than the link allows, so it gets no patience even at zero seconds. The
  // unrelated errors after it also give none, as this helper answers just for a record that is not
  // newer than the accepted one.
  EXPECT_EQ(wait_out_going_back(below_link, seconds(0), {}), std::nullopt);
  EXPECT_EQ(wait_out_going_back(DownloadError(RecordError(RecordError::BadSignature{})), seconds(0), {}), std::nullopt);
  EXPECT_EQ(wait_out_going_back(DownloadError(DownloadError::DownloadCancelled{}), seconds(0), {}), std::nullopt);
}

TEST(Backoff, ASenderReachedALittleWhileAgoIsTriedAgainWithinSecondsForItsFirstMinutes) {
  const auto away = fetch(FetchError::Unreachable{"timed out"});
  const auto lost = fetch(FetchError::Interrupted{"the connection was lost"});
  // An interrupted fetch had a connection in use, which proves contact; an unreachable one proves
  // nothing of the kind.
  EXPECT_TRUE(sender_was_reached(lost));
  EXPECT_FALSE(sender_was_reached(away));
  struct Case {
    const char* what;
    DownloadError error;
    std::optional<nanoseconds> away_for;
    nanoseconds last;
    nanoseconds want;
  };
  // The bound is exclusive: 179 s away still redials after 2 s, while 180 s falls back to the
  // growing wait. That row's last wait is the 2 s redial, whose double of 4 s is lifted to 15 s,
  // so growth starts over from the floor. The last row shows that a reason other than the sender's
  // absence keeps its 300 s even one second after contact.
  const std::vector<Case> cases{
      {"never reached: the growing wait", away, std::nullopt, seconds(60), seconds(120)},
      {"lost just now", lost, seconds(0), {}, quick_redial_wait},
      {"away a minute, after long waits", away, seconds(60), seconds(150), quick_redial_wait},
      {"away just under the bound", away, quick_redial_for - seconds(1), seconds(15), quick_redial_wait},
      {"away longer: the growing wait again", away, quick_redial_for, quick_redial_wait, seconds(15)},
      {"a fixed wait that is not the sender's absence", fetch(FetchError::UnknownCoffer{}), seconds(1), {},
       longest_wait},
  };
  for (const auto& c : cases) {
    // The order matters: the ordinary decision comes first, and the redial can then shorten its
    // wait.
    const auto next = redial_soon(decide(c.error, c.last), c.away_for);
    ASSERT_TRUE(next) << c.what;
    EXPECT_EQ(next->wait, c.want) << c.what;
  }
  // A decision to stop must stay one, however recently the sender was reached.
  EXPECT_FALSE(redial_soon(std::nullopt, seconds(1)));
}

TEST(Backoff, TextsFromTheSenderAreEscaped) {
  auto next = decide(fetch(FetchError::Unreachable{"line\nbreak \u202eevil"}));
  ASSERT_TRUE(next);
  // The doubled backslashes expect visible escape text, so neither the line break nor the
  // right-to-left override reaches the display as a control character.
  EXPECT_EQ(next->reason, WaitReason(wr::SenderAway{"line\\u{a}break \\u{202e}evil"}));
}

TEST(Backoff, SizeWords) {
  // The unit is chosen from the exact size before rounding, which is why 999'999 reads "1000 KB"
  // and not "1 MB". A small size does not read as nothing: 1 and 499 both give "1 KB". Gigabytes
  // keep one decimal unless the size is whole, so 1'960'000'000 is "2.0 GB" but 2'000'000'000 is
  // "2 GB".
  const std::vector<std::pair<std::uint64_t, std::string>> cases{
      {0, "0 MB"},          {1, "1 KB"},          {499, "1 KB"},           {1500, "2 KB"},
      {999'999, "1000 KB"}, {1'000'000, "1 MB"},  {1'500'000, "2 MB"},     {999'999'999, "1000 MB"},
      {1'000'000'000, "1 GB"}, {2'000'000'000, "2 GB"}, {1'500'000'000, "1.5 GB"}, {1'960'000'000, "2.0 GB"},
      {2'500'000'000, "2.5 GB"}};
  for (const auto& [n, want] : cases) EXPECT_EQ(size_words(n), want) << n;
}

TEST(Backoff, ReasonWords) {
  EXPECT_EQ(waiting_reason_words(wr::NoRoom{2'500'000'000, 999}),
            "Not enough room on this computer: it needs up to 2.5 GB, and 1 KB are left. It goes on when there is "
            "room, or leave something out with Choose what to get\u2026 (in \u22ef).");
  // The text stays in the reason but out of the sentence, here and for Damaged; NotSavable and
  // LocalFailure do show theirs, in brackets.
  EXPECT_EQ(waiting_reason_words(wr::SenderAway{"not shown"}),
            "Cannot reach the sender: its computer may be off, Lumbrel closed there, or the network between "
            "you is down. It goes on by itself when they are back.");
  EXPECT_EQ(waiting_reason_words(wr::Damaged{"not shown"}),
            "What came from the sender was damaged; trying again in a few minutes.");
  EXPECT_EQ(waiting_reason_words(wr::NotSavable{"why"}),
            "This version of the coffer cannot be saved in this folder (why). It goes on when the sender or the "
            "folder changes.");
  EXPECT_EQ(waiting_reason_words(wr::FolderMissing{}),
            "Its folder is not there (is its disk unplugged?). It goes on when it is back.");
  EXPECT_EQ(waiting_reason_words(wr::FolderMissing{true}),
            "Its folder was removed. Choose a folder to receive it into again.");
  EXPECT_EQ(waiting_reason_words(wr::DiskFull{}), "The disk it is saved to is full. It goes on when there is room.");
  EXPECT_EQ(waiting_reason_words(wr::DiskFull{true}),
            "The disk Lumbrel keeps its records on is full. It goes on when there is room.");
  EXPECT_EQ(waiting_reason_words(wr::NotWritable{"a-locked"}),
            "Lumbrel may not write in \u201ca-locked\u201d. It goes on when that is allowed.");
  EXPECT_EQ(waiting_reason_words(wr::VersionsApart{}),
            "The sender's Lumbrel and this one are versions that cannot work together. Update Lumbrel on both "
            "computers; it goes on by itself then.");
  EXPECT_EQ(waiting_reason_words(wr::VersionsApart{wr::VersionsApart::Update::Sender}),
            "The sender's Lumbrel is an older version that cannot work with this one. Update Lumbrel on the sender's "
            "computer; it goes on by itself then.");
  EXPECT_EQ(waiting_reason_words(wr::VersionsApart{wr::VersionsApart::Update::This}),
            "The sender's Lumbrel is a newer version that cannot work with this one. Update Lumbrel on this computer; "
            "it goes on by itself then.");
  EXPECT_EQ(waiting_reason_words(wr::OtherAnswered{}),
            "Something else answered at the sender's address, not the sender's Lumbrel. It goes on by itself when the "
            "sender is back there.");
  EXPECT_EQ(waiting_reason_words(wr::LocalFailure{"why"}),
            "Something on this computer failed (why); trying again in a moment.");
}

}  // namespace
}  // namespace lumbrel_app::receiving::backoff
