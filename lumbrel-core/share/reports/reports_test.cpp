/*
 * Exercises the keeping, listing and hiding of reports, first step by step and then through the
 * loop. Times are fixed and passed in, so ageing and order come out the same on every run. The
 * loop tests fill a queue, let go of its sending end and run the keeper until the queue is
 * drained, then look at what was stored. The budget is tested by itself with a moving time.
 */
#include "lumbrel-core/share/reports/reports.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "lumbrel-core/report/sealed_report.hpp"
#include "lumbrel-core/share/testing/share_fixture.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/log/testing/capture.hpp"
#include "platform/runtime/runtime.hpp"

namespace lumbrel_core::share::reports {
namespace {

using platform::crypto::Ed25519SigningKey;
using store::ReaderReport;
using store::ReportOutcome;
using store::ReportState;
using store::WaitReason;
using transport::quay::report_protocol::ArrivedReport;
using transport::quay::report_protocol::PeerId;

constexpr std::uint64_t day_ms = 86'400'000;
// Far enough from 0 that `now - 91 * day_ms` below does not wrap.
constexpr std::uint64_t now = 200 * day_ms;

// The default seq 3 matches the version the tests sign, so an up-to-date report counts as the
// latest. The default counter is 1: a second report from the same reader needs a higher one or it
// is not kept.
ReaderReport report(ReportState state, std::uint64_t counter = 1, std::uint64_t seq = 3, bool everything = true) {
  ReaderReport r;
  r.counter = counter;
  r.seq = seq;
  r.state = state;
  r.everything = everything;
  r.kind = store::ComputerKind::Linux;
  return r;
}

// Sets the first byte only, so the order of ids is the order of `n`.
store::ReaderId reader(std::uint8_t n) {
  store::ReaderId id{};
  id[0] = n;
  return id;
}

struct ReportsTest : ::testing::Test, testing::CofferDb {
  CofferId id = coffer.coffer_id;
  void keep(const store::ReaderId& who, const ReaderReport& r, std::uint64_t at = now,
            ReportOutcome expected = ReportOutcome::Kept) {
    // The reader counts as one that fetched and no budget callback is given, so the outcome rests
    // on the report itself, its time and the room left.
    auto kept = keep_reader_report(*store, id, who, r, at, store::ReaderAdmission{true, {}});
    ASSERT_TRUE(kept.has_value()) << kept.error().message();
    EXPECT_EQ(*kept, expected);
  }
  void sign_latest(std::uint64_t seq, bool partial) {
    // Nothing is really signed: the coffer id and the seq are all the list needs from the record.
    store::SignedManifestRecord rec;
    rec.record.coffer_id = id;
    rec.record.seq = seq;
    ASSERT_TRUE(store->save_signed_record(rec, partial).has_value());
  }
  std::vector<ReaderRow> list(const CofferId& of) {
    auto rows = readers_step(*store, of, now);
    EXPECT_TRUE(rows.has_value());
    return rows ? *rows : std::vector<ReaderRow>{};
  }
  std::vector<ReaderRow> list() { return list(id); }
};

TEST_F(ReportsTest, WhatEachReaderHas) {
  struct Case {
    const char* name;
    ReportState state;
    std::uint64_t seq;
    bool everything;
    std::optional<std::pair<std::uint64_t, bool>> latest;  // seq, partial
    std::string_view has;
  };
  // With seq 3 as the latest, a report at seq 2 is "older". At seq 3 the partial mark and then
  // `everything` choose between the last three texts.
  const std::pair<std::uint64_t, bool> complete{3, false}, partial{3, true};
  const Case cases[] = {
      {"downloading", {ReportState::Downloading{40}}, 3, true, complete, "downloading"},
      {"waiting", {ReportState::Waiting{WaitReason::NoRoom}}, 3, true, complete, "waiting"},
      {"paused", {ReportState::Paused{}}, 3, true, complete, "paused"},
      {"never signed", {ReportState::UpToDate{}}, 3, true, std::nullopt, "older"},
      {"an earlier seq", {ReportState::UpToDate{}}, 2, true, complete, "older"},
      {"latest, partial", {ReportState::UpToDate{}}, 3, false, partial, "so_far"},
      {"latest, everything", {ReportState::UpToDate{}}, 3, true, complete, "all"},
      {"latest, a choice", {ReportState::UpToDate{}}, 3, false, complete, "what_it_chose"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A database for each case keeps the list to one reader, and lets the "never signed" case
    // really have no version.
    testing::CofferDb fresh;
    const CofferId cid = fresh.coffer.coffer_id;
    if (c.latest) {
      store::SignedManifestRecord rec;
      rec.record.coffer_id = cid;
      rec.record.seq = c.latest->first;
      ASSERT_TRUE(fresh.store->save_signed_record(rec, c.latest->second).has_value());
    }
    ASSERT_TRUE(keep_reader_report(*fresh.store, cid, reader(1), report(c.state, 1, c.seq, c.everything), now, {}));
    auto rows = readers_step(*fresh.store, cid, now);
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 1u);
    const auto& row = rows->front();
    EXPECT_EQ(row.has, c.has);
    EXPECT_EQ(row.percent.has_value(), c.has == "downloading");
    EXPECT_EQ(row.reason.has_value(), c.has == "waiting");
    EXPECT_EQ(row.everything, c.everything);
  }
}

TEST_F(ReportsTest, TheListLeavesOutTheForgottenTheOldAndTheHidden) {
  sign_latest(3, false);
  ReaderReport named = report({ReportState::UpToDate{}});
  named.name = "Ann\u2019s laptop";  // the store refuses names the rules refuse
  keep(reader(2), named, now - 10);
  keep(reader(1), report({ReportState::Paused{}}), now - 10);  // same millisecond: by reader id
  keep(reader(3), report({ReportState::Forgotten{}}), now - 5, ReportOutcome::Ignored);
  // Kept by the store, yet one day past the 90 the list looks back.
  keep(reader(4), report({ReportState::Paused{}}), now - 91 * day_ms);
  keep(reader(5), report({ReportState::Paused{}}), now - 1);
  auto rows = list();
  // Left are 5 at `now - 1`, then 1 and 2, which tie at `now - 10`; 3 and 4 are out.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].reader, reader(5));
  EXPECT_EQ(rows[1].reader, reader(1));
  EXPECT_EQ(rows[2].reader, reader(2));
  EXPECT_EQ(rows[1].name, std::nullopt);
  EXPECT_EQ(rows[2].name, "Ann\u2019s laptop");

  // A reader that forgets leaves the list; a hidden one comes back with its
  // next report, its first time kept.
  keep(reader(5), report({ReportState::Forgotten{}}, 2), now);
  ASSERT_TRUE(hide_readers_step(*store, id, reader(1)).has_value());
  ASSERT_TRUE(hide_readers_step(*store, id, reader(9)).has_value());  // no row: no error
  rows = list();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].reader, reader(2));
  keep(reader(1), report({ReportState::Paused{}}, 2), now);
  rows = list();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].reader, reader(1));
  EXPECT_EQ(rows[0].first_ms, now - 10);
  EXPECT_EQ(rows[0].received_ms, now);

  // Hiding all; a later report brings back only its own reader.
  ASSERT_TRUE(hide_readers_step(*store, id, std::nullopt).has_value());
  EXPECT_TRUE(list().empty());
  // The counter may jump, here from 1 to 5; it only has to grow.
  keep(reader(2), report({ReportState::UpToDate{}}, 5), now);
  rows = list();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].reader, reader(2));
  EXPECT_EQ(rows[0].has, "all");
}

TEST_F(ReportsTest, ACofferNotOwnedHereListsItsReportsAsOlder) {
  // Kept while owned, listed once the row is gone from the owned coffers.
  sign_latest(3, false);
  keep(reader(1), report({ReportState::UpToDate{}}));
  ASSERT_EQ(list().at(0).has, "all");
  ASSERT_TRUE(store->set_removing(id).has_value());
  auto rows = list();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].has, "older");
}

TEST_F(ReportsTest, AFullCofferKeepsNoNewReader) {
  for (int i = 0; i < 200; ++i) {
    store::ReaderId r{};
    // `i` stays under 200 and so fits the byte. The 7 keeps these ids apart from `reader(1)`,
    // whose second byte is 0.
    r[0] = static_cast<std::uint8_t>(i);
    r[1] = 7;
    keep(r, report({ReportState::Paused{}}), now - static_cast<std::uint64_t>(i));
  }
  // The newcomer counts as having fetched too, and still finds no room among 200 that do.
  keep(reader(1), report({ReportState::Paused{}}), now, ReportOutcome::Full);
  EXPECT_EQ(list().size(), 200u);
}

TEST_F(ReportsTest, TheKeeperKeepsGoodReportsAndDropsTheRest) {
  // Dropped reports are logged at DEBUG, so the capture has to be set that low.
  platform::log::testing::CaptureLog log("lumbrel_core::share::reports=debug");
  const auto reader_key = Ed25519SigningKey::generate();
  auto seal = [&](const ReaderReport& r, const CofferId& to, const platform::crypto::SecretKey32& key) {
    return report::seal_reader_report(r, reader_key, to, key).value();
  };
  testing::CofferDb other;
  // Counter 9 is higher than all the others: if this one were kept, 3 and 4 below would no longer
  // be newer.
  std::vector<std::uint8_t> forged = seal(report({ReportState::Paused{}}, 9), id, secret);
  forged.back() ^= 1;
  std::vector<std::vector<std::uint8_t>> bad_and_good = {
      seal(report({ReportState::UpToDate{}}, 1), id, secret),                          // kept
      seal(report({ReportState::UpToDate{}}, 1), id, secret),                          // not newer: silent
      forged,
      seal(report({ReportState::Paused{}}, 2), id, other.secret),                      // wrong key
      seal(report({ReportState::Paused{}}, 2), other.coffer.coffer_id, other.secret),  // another coffer
      std::vector<std::uint8_t>(481, 1),                                               // too long
      {},                                                                              // cut short
  };
  std::vector<std::vector<std::uint8_t>> after_a_store_failure = {
      seal(report({ReportState::Paused{}}, 3), id, secret),  // the store fails it
      seal(report({ReportState::Paused{}}, 4), id, secret),  // kept
  };

  platform::runtime::Runtime runtime;
  std::atomic<int> kept{0};
  // The queue's 32 places exceed either list, so no send finds it full. With null `readers` no
  // report counts as fetched, and the reader still gets in.
  auto run_keeper = [&](std::vector<std::vector<std::uint8_t>> items) {
    auto [tx, rx] = platform::runtime::mpsc::channel<ArrivedReport>(32);
    for (auto& item : items) ASSERT_TRUE(tx.try_send(ArrivedReport{{}, "192.0.2.1", std::move(item)}).has_value());
    { auto closing = std::move(tx); }  // the queue closes once drained: the keeper ends
    std::function<std::uint64_t()> clock = [] { return now; };
    std::function<void()> on_kept = [&] { kept++; };
    runtime.block_on(
        keep_reader_reports(std::move(rx), store, id, secret, nullptr, std::move(clock), std::move(on_kept)));
  };
  run_keeper(std::move(bad_and_good));
  EXPECT_EQ(kept.load(), 1);
  // Five do not open: the forged one, the wrong key, the other coffer, the long one and the empty
  // one. The repeat opens and is passed over without a line.
  EXPECT_EQ(log.count("a reader's report was not kept"), 5u);
  // Fails one call only: counter 3 is lost and adds the sixth line, and counter 4 shows that the
  // loop went on.
  store->fail("save_reader_report", errors::StoreError::Sqlite{{5, 5, "database is locked"}}, 1);
  run_keeper(std::move(after_a_store_failure));
  EXPECT_EQ(kept.load(), 2);
  auto rows = list();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].reader, reader_key.public_key());
  EXPECT_EQ(rows[0].has, "paused");
  EXPECT_EQ(log.count("a reader's report was not kept"), 6u);
}

TEST_F(ReportsTest, KeysThatNeverReadTheCofferLeaveARealReceiverListed) {
  const auto real_key = Ed25519SigningKey::generate();
  const PeerId real_peer{7, 7, 7};
  struct Case {
    const char* what;
    bool real_first;
    bool one_address;  // every false report from one address, or each from its own
    std::size_t false_rows;
  };
  // 205 false reports are sent each time. From one address the budget admits 16, so 17 rows with
  // the receiver. From 205 addresses each is within its budget, and the list's own limit holds
  // them to one below `max_readers`, whichever side comes first.
  for (const Case c : {Case{"a flood from one address, then the receiver", false, true, new_readers_per_address},
                       Case{"a flood from many addresses, then the receiver", false, false, store::max_readers - 1},
                       Case{"the receiver, then a flood from many addresses", true, false, store::max_readers - 1}}) {
    SCOPED_TRACE(c.what);
    testing::CofferDb db;
    auto readers = std::make_shared<PeersThatRead>();
    // No record server runs here, so the read is noted by hand.
    readers->note_read(real_peer);
    const auto real = [&] {
      return ArrivedReport{real_peer, "198.51.100.9",
                           report::seal_reader_report(report({ReportState::UpToDate{}}), real_key, db.coffer.coffer_id,
                                                      db.secret)
                               .value()};
    };
    std::vector<ArrivedReport> items;
    if (c.real_first) items.push_back(real());
    for (int i = 0; i < 205; ++i) {
      // Fresh keys, each from a peer that never read the record.
      PeerId peer{};
      peer[0] = static_cast<std::uint8_t>(i);
      peer[1] = static_cast<std::uint8_t>(i >> 8);
      // The real peer has 7 in this byte, so no false peer can match it.
      peer[2] = 1;
      const std::string from = c.one_address ? "203.0.113.5" : "10.0." + std::to_string(i / 250) + "." +
                                                                    std::to_string(i % 250);
      items.push_back({peer, from,
                       report::seal_reader_report(report({ReportState::UpToDate{}}), Ed25519SigningKey::generate(),
                                                  db.coffer.coffer_id, db.secret)
                           .value()});
    }
    if (!c.real_first) items.push_back(real());

    // Sized to hold all of them, as the keeper starts only after the last is queued.
    auto [tx, rx] = platform::runtime::mpsc::channel<ArrivedReport>(items.size());
    for (auto& item : items) ASSERT_TRUE(tx.try_send(std::move(item)).has_value());
    { auto closing = std::move(tx); }
    std::function<std::uint64_t()> clock = [] { return now; };
    std::function<void()> on_kept = [] {};
    platform::runtime::Runtime runtime;
    runtime.block_on(keep_reader_reports(std::move(rx), db.store, db.coffer.coffer_id, db.secret, readers,
                                         std::move(clock), std::move(on_kept)));
    const auto rows = readers_step(*db.store, db.coffer.coffer_id, now).value();
    EXPECT_EQ(std::ranges::count_if(rows, [&](const ReaderRow& r) { return r.reader == real_key.public_key(); }), 1);
    EXPECT_EQ(rows.size(), c.false_rows + 1);
  }
}

TEST(NewReaderBudget, EachAddressAddsItsShareInAnHour) {
  NewReaderBudget budget;
  for (std::size_t i = 0; i < new_readers_per_address; ++i) ASSERT_TRUE(budget.take("192.0.2.1", now + i));
  // The 16 places were taken at `now` to `now + 15`, and none has aged out.
  EXPECT_FALSE(budget.take("192.0.2.1", now + 100));
  EXPECT_TRUE(budget.take("192.0.2.2", now + 100));
  // The first one added ages out an hour later.
  EXPECT_FALSE(budget.take("192.0.2.1", now + new_reader_window_ms - 1));
  // The cut is now exactly `now`, and a time equal to the cut is aged out, so one place opens; the
  // next call finds it taken.
  EXPECT_TRUE(budget.take("192.0.2.1", now + new_reader_window_ms));
  EXPECT_FALSE(budget.take("192.0.2.1", now + new_reader_window_ms));
  // Past the addresses it follows, a new one waits for old ones to age out.
  for (std::size_t i = 0; budget.take("10.1." + std::to_string(i), now + 200); ++i) {
    // Bounds the loop. Two addresses are already followed, so the first refusal comes at i = 4094.
    ASSERT_LT(i, new_reader_addresses);
  }
  EXPECT_FALSE(budget.take("198.51.100.1", now + 200));
  // The newest time held is `now` plus one window. The cut here lies 201 ms past it, so the sweep
  // clears every address.
  EXPECT_TRUE(budget.take("198.51.100.1", now + 201 + 2 * new_reader_window_ms));
}

}  // namespace
}  // namespace lumbrel_core::share::reports
