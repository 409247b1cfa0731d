/*
 * Drives the keeper's state functions with small hand-built versions and made-up moments, so waits
 * of up to an hour pass without sleeping. Most checks look at the entry numbers `next_make_job`
 * hands out, often through `drain`, which empties the queue. Since a taken job leaves `to_make`,
 * the tests take one before checking whether a retry or an ask brings it back.
 */
#include "lumbrel-core/share/files_keeper/state.hpp"

#include <gtest/gtest.h>

namespace lumbrel_core::share::files_keeper {
namespace {

using namespace std::chrono_literals;

// Sets the bytes directly and hashes nothing: equal arguments stand for entries with identical
// content.
Hash h(std::uint8_t b) {
  std::array<std::uint8_t, 32> a{};
  a[0] = b;
  return Hash(a);
}

// A version of entries "f0", "f1", ... with the given blob hash bytes and
// servable flags.
VersionFiles version(std::vector<std::uint8_t> blobs, std::vector<bool> servable, std::uint8_t id = 1) {
  auto m = std::make_shared<manifest::Manifest>();
  VersionFiles v;
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    m->entries.push_back({"f" + std::to_string(i), 1, 0, h(blobs[i]).as_bytes()});
    v.entries.push_back({EntryFacts{servable[i], 1, 2, 0}, servable[i]});
  }
  v.manifest = m;
  v.manifest_hash[0] = id;
  return v;
}

// Every moment in the tests is an offset from this one; the real clock is not read.
const Instant t0 = Instant{} + 1000h;

std::vector<std::uint32_t> drain(KeeperState& s) {
  std::vector<std::uint32_t> got;
  while (auto j = next_make_job(s)) got.push_back(j->entry);
  return got;
}

TEST(KeeperState, LoadsOneJobPerDistinctBlobNotReady) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> blobs;
    std::vector<bool> servable;
    std::vector<std::uint32_t> jobs;
  };
  // The last case has hashes 3, 1, 2 with the middle one ready: jobs 0 and 2 show that the order
  // follows entry numbers, not hash values.
  const Case cases[] = {
      {"identical content, first not ready, second ready", {7, 7}, {false, true}, {}},
      {"identical content, both not ready", {7, 7}, {false, false}, {0}},
      {"distinct content in path order", {3, 1, 2}, {false, true, false}, {0, 2}},
  };
  for (const Case& c : cases) {
    KeeperState s;
    files_to_make_ready(s, version(c.blobs, c.servable), t0);
    EXPECT_EQ(drain(s), c.jobs) << c.name;
  }
  KeeperState s;
  files_to_make_ready(s, version({7, 7}, {false, false}), t0);
  auto job = next_make_job(s);
  ASSERT_TRUE(job);
  // One job carries both paths, since the two entries share a blob.
  EXPECT_EQ(job->paths, (std::vector<std::string>{"f0", "f1"}));
  EXPECT_EQ(job->facts.size(), 2u);
}

TEST(KeeperState, EarlyChangedHashesKeepTheLast64AndGoFirst) {
  KeeperState s;
  // One report more than the cap of 64, so the oldest, blob 1, is pushed out.
  for (std::uint8_t b = 1; b <= 65; ++b) note_blob_changed(s, h(b), t0);
  note_blob_changed(s, h(65), t0);  // no duplicates
  ASSERT_EQ(s.early_changed.size(), 64u);
  EXPECT_EQ(s.early_changed.front(), h(2));
  // Blob 1 was dropped; 50 and 60 were kept, the latest reported first.
  files_to_make_ready(s, version({1, 50, 60, 200}, {false, false, false, false}), t0);
  EXPECT_TRUE(s.early_changed.empty());
  // Blob 60 is entry 2 and blob 50 is entry 1; entries 0 and 3 follow in manifest order.
  EXPECT_EQ(drain(s), (std::vector<std::uint32_t>{2, 1, 0, 3}));
}

TEST(KeeperState, BackOffDoublesToTenMinutesAndAsksWaitHalfAMinute) {
  KeeperState s;
  files_to_make_ready(s, version({1, 2}, {false, false}), t0);
  ASSERT_EQ(next_make_job(s)->entry, 0u);
  Instant now = t0;
  const std::chrono::seconds series[] = {30s, 60s, 120s, 240s, 480s, 600s, 600s};
  for (auto back_off : series) {
    note_make_failed(s, h(1), now);
    EXPECT_EQ(s.failed.at(h(1)).back_off, back_off);
    // One nanosecond short of the back-off must not queue the blob; the exact back-off must.
    retry_due_failures(s, now + back_off - 1ns);
    EXPECT_FALSE(s.to_make.contains(0)) << back_off.count();
    retry_due_failures(s, now + back_off);
    EXPECT_TRUE(s.to_make.contains(0)) << back_off.count();
    now += back_off;
    // Takes the entry out again, so the next round's check that it is absent means something.
    ASSERT_EQ(next_make_job(s)->entry, 0u);
  }
  // An ask 10 s after the last attempt does nothing; 40 s after, it is first.
  note_make_failed(s, h(1), now);
  note_blob_changed(s, h(1), now + 10s);
  // Only entry 1, never taken until now, comes out: the early ask left the failed blob waiting.
  EXPECT_EQ(drain(s), (std::vector<std::uint32_t>{1}));
  note_blob_changed(s, h(1), now + 40s);
  EXPECT_EQ(s.priority.front(), 0u);
  EXPECT_EQ(next_make_job(s)->entry, 0u);
}

TEST(KeeperState, MadeAndForgottenBlobsAreNotMadeAgainUnderTheirVersion) {
  KeeperState s;
  files_to_make_ready(s, version({1, 2}, {false, false}), t0);
  (void)next_make_job(s);
  note_make_failed(s, h(1), t0);
  note_made(s, h(1));
  (void)next_make_job(s);
  note_forgotten(s, h(2));
  // Refused because the blob is forgotten, so the loop below finds no failure to retry.
  note_make_failed(s, h(2), t0);
  // An hour in steps of 2 s runs well past the longest back-off of 600 s, so a retry still pending
  // would show up.
  for (Instant now = t0; now < t0 + 1h; now += 2s) {
    retry_due_failures(s, now);
    note_blob_changed(s, h(2), now);
    EXPECT_FALSE(next_make_job(s)) << (now - t0).count();
  }
  // A new version brings them back.
  files_to_make_ready(s, version({1, 2}, {false, false}, 2), t0 + 1h);
  EXPECT_EQ(drain(s), (std::vector<std::uint32_t>{0, 1}));
}

TEST(KeeperState, SpentPriorityQueueFallsBackToPathOrder) {
  KeeperState s;
  files_to_make_ready(s, version({1, 2, 3}, {false, false, false}), t0);
  note_blob_changed(s, h(3), t0);
  note_blob_changed(s, h(2), t0);
  // Blob 2 was reported after blob 3, so its entry 1 goes ahead of entry 2.
  EXPECT_EQ(next_make_job(s)->entry, 1u);
  EXPECT_EQ(next_make_job(s)->entry, 2u);
  // Its priority entries are spent; the lowest left is taken.
  EXPECT_EQ(next_make_job(s)->entry, 0u);
  EXPECT_FALSE(next_make_job(s));
  EXPECT_TRUE(s.priority.empty());
  // Without a version nothing fails and nothing is made.
  KeeperState empty;
  note_make_failed(empty, h(1), t0);
  EXPECT_TRUE(empty.failed.empty());
  EXPECT_FALSE(next_make_job(empty));
}

}  // namespace
}  // namespace lumbrel_core::share::files_keeper
