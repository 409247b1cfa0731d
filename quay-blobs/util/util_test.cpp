/*
 * Checks the temporary tag counts and the delta encoding of runs. The tag tests end handles and
 * scopes at chosen points and watch the effect through listings, a copy of the counts and captured
 * log lines. The last test feeds absolute positions and boundaries to delta_runs_from and compares
 * the distances that come out.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/bao/range_set.hpp"
#include "platform/log/testing/capture.hpp"
#include "quay-blobs/util/delta_runs.hpp"
#include "quay-blobs/util/temp_tag.hpp"

namespace quay_blobs::util {
namespace {

using platform::log::testing::CaptureLog;

// The same n gives the same hash each time, so separate calls of h(1) name one entry.
Hash h(std::uint8_t n) { return Hash::of(std::vector<std::uint8_t>{n}); }

TEST(TempTags, ScopesAreNumberedFromOne) {
  TempTags tags;
  EXPECT_EQ(temp_tags_create_scope(tags).first, 1u);
  EXPECT_EQ(temp_tags_create_scope(tags).first, 2u);
  EXPECT_TRUE(temp_tags_list(tags).empty());
}

TEST(TempTags, HandlesAreCountedPerPairAndScope) {
  TempTags tags;
  const auto raw = HashAndFormat::raw(h(1));
  {
    TempTag a = temp_tags_create(tags, 0, raw);
    {
      TempTag b = temp_tags_create(tags, 0, raw);
      // Two handles make the count 2, but a listing only asks whether a count is positive, so the
      // pair appears once.
      EXPECT_EQ(temp_tags_list(tags), std::vector<HashAndFormat>{raw});
    }
    EXPECT_EQ(temp_tags_list(tags), std::vector<HashAndFormat>{raw});
  }
  // The last drop took the count from 1 to 0 and the hash left the map.
  EXPECT_TRUE(temp_tags_list(tags).empty());

  // Raw first, then HashSeq; dropping the Raw handle leaves the other.
  const auto seq = HashAndFormat::hash_seq(h(1));
  TempTag s = temp_tags_create(tags, 0, seq);
  // The optional lets the test end this handle at a chosen line while the other stays.
  std::optional<TempTag> r(temp_tags_create(tags, 0, raw));
  EXPECT_EQ(temp_tags_list(tags), (std::vector<HashAndFormat>{raw, seq}));
  r.reset();
  EXPECT_EQ(temp_tags_list(tags), std::vector<HashAndFormat>{seq});

  // One pair in two scopes is listed twice.
  auto [scope, share] = temp_tags_create_scope(tags);
  TempTag in_batch = temp_tags_create(tags, scope, seq);
  // The scopes sit in an unordered map, but both elements are equal, so the order of iteration
  // cannot change the result.
  EXPECT_EQ(temp_tags_list(tags), (std::vector<HashAndFormat>{seq, seq}));
}

TEST(TempTags, EndedScopesReleaseEverythingAndLaterDropsDoNothing) {
  CaptureLog log("trace");
  TempTags tags;
  auto [scope, share] = temp_tags_create_scope(tags);
  std::optional<TempTag> tag(temp_tags_create(tags, scope, HashAndFormat::raw(h(2))));
  EXPECT_EQ(temp_tags_list(tags).size(), 1u);
  temp_tags_end_scope(tags, scope);
  share.reset();  // the batch task is done too
  EXPECT_TRUE(temp_tags_list(tags).empty());
  // Taken after the creation has logged its event. At trace level a decrement would add a line, so
  // an equal count shows that the hook did not run.
  const auto before = log.lines().size();
  tag.reset();
  EXPECT_EQ(log.lines().size(), before);  // no count change, no event
  temp_tags_end_scope(tags, 99);  // unknown: ignored
  EXPECT_EQ(tags.scope_count(), 0u);
}

TEST(TempTags, ReleasesOfUncountedPairsWarnAndChangeNothing) {
  CaptureLog log("trace");
  TempTags tags;
  auto [scope, share] = temp_tags_create_scope(tags);
  TempTag keep = temp_tags_create(tags, scope, HashAndFormat::raw(h(3)));
  // Called directly, because no handle for this hash exists to be dropped.
  temp_tag_scope_on_drop(*share, HashAndFormat::raw(h(4)));
  EXPECT_TRUE(log.contains("Decrementing non-existent temp tag"));
  EXPECT_TRUE(log.contains("quay_blobs::util::temp_tag"));
  EXPECT_TRUE(log.contains("Creating temp tag (" + h(3).to_hex() + ", Raw)"));
  // A format at zero while the other is counted: no warning, no change.
  const auto warnings = log.count("Decrementing non-existent");
  // The entry for h(3) is {1, 0}: the lookup succeeds, the zero HashSeq count stays at zero and
  // the Raw count keeps the entry in the map.
  temp_tag_scope_on_drop(*share, HashAndFormat::hash_seq(h(3)));
  EXPECT_EQ(log.count("Decrementing non-existent"), warnings);
  EXPECT_TRUE(log.contains("Dropping temp tag (" + h(3).to_hex() + ", HashSeq)"));
  EXPECT_EQ(share->counters().at(h(3)), (TempCounters{1, 0}));
}

TEST(TempTags, LeakedHandlesStayCounted) {
  TempTags tags;
  {
    TempTag t = temp_tags_create(tags, 0, HashAndFormat::raw(h(5)));
    // The hook is gone before the destructor runs at the closing brace, so the count stays at 1.
    temp_tag_leak(t);
  }
  EXPECT_EQ(temp_tags_list(tags), std::vector<HashAndFormat>{HashAndFormat::raw(h(5))});
  // A handle without a hook does nothing when dropped.
  { TempTag bare(HashAndFormat::raw(h(5))); }
  EXPECT_EQ(temp_tags_list(tags).size(), 1u);
}

TEST(TempTags, DiagnosticForms) {
  EXPECT_EQ((TempCounters{2, 0}).debug(), "TempCounters { raw: 2, hash_seq: 0 }");
  TempTags tags;
  auto [scope, share] = temp_tags_create_scope(tags);
  // No other thread uses this scope, so the lock is free and the map is printed, not the
  // placeholder.
  EXPECT_EQ(share->debug(), "TempTagScope(Mutex { data: TempCounterMap({}), poisoned: false, .. })");
  TempTag t = temp_tags_create(tags, scope, HashAndFormat::hash_seq(h(6)));
  EXPECT_EQ(share->debug(), "TempTagScope(Mutex { data: TempCounterMap({" + h(6).debug() +
                                ": TempCounters { raw: 0, hash_seq: 1 }}), poisoned: false, .. })");
}

TEST(TempTags, HandlesDropOnAnyThreadWhileTheScopeEnds) {
  TempTags tags;
  for (int round = 0; round < 20; ++round) {
    auto [scope, share] = temp_tags_create_scope(tags);
    std::vector<TempTag> handles;
    for (int i = 0; i < 200; ++i) handles.push_back(temp_tags_create(tags, scope, HashAndFormat::raw(h(7))));
    // The handles move into the thread before the scope ends, so their drops run alongside the
    // release of the table's share and the test's own. Each drop either holds the scope alive for
    // its decrement or finds it gone, and either thread may destroy it.
    std::thread dropper([moved = std::move(handles)]() mutable { moved.clear(); });
    temp_tags_end_scope(tags, scope);
    share.reset();
    // Destroying a joinable std::thread ends the program, so each round waits for its own.
    dropper.join();
  }
  // Each round removed its scope, so the list is empty however the drops and the release fell; the
  // race itself is what the rounds exercise.
  EXPECT_TRUE(temp_tags_list(tags).empty());
}

// Input for delta_runs_from: an absolute position and an absolute range set, both turned into
// distances.
struct TestRun {
  std::uint64_t first;
  platform::bao::ChunkRanges set;
};

TEST(DeltaRuns, PositionsAndBoundariesBecomeDistances) {
  using platform::bao::ChunkRanges;
  // The result is dereferenced unchecked, so the lists below must be valid boundaries.
  auto of = [](std::initializer_list<std::uint64_t> b) {
    return *ChunkRanges::from_boundaries(std::vector<std::uint64_t>(b));
  };
  auto encoded = [](std::initializer_list<std::uint64_t> v) { return platform::bao::SmallVec<std::uint64_t, 2>(v); };

  std::vector<TestRun> none;
  EXPECT_TRUE(delta_runs_from(none).empty());

  std::vector<TestRun> one{{0, of({5})}};
  const DeltaRuns a = delta_runs_from(one);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0], (DeltaRun{0, encoded({5})}));
  EXPECT_TRUE(one.empty());  // consumed

  std::vector<TestRun> two{{0, of({0, 4})}, {3, of({2, 3, 7})}};
  const DeltaRuns b = delta_runs_from(two);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0], (DeltaRun{0, encoded({0, 4})}));
  // The position is 3 - 0 = 3. The boundaries 2, 3, 7 become 2, 3 - 2 = 1 and 7 - 3 = 4, starting
  // afresh within each run.
  EXPECT_EQ(b[1], (DeltaRun{3, encoded({2, 1, 4})}));
  EXPECT_TRUE(b.is_inline());

  // An empty set keeps its place; the next delta counts from its position.
  std::vector<TestRun> gap{{2, ChunkRanges()}, {5, ChunkRanges::all()}};
  const DeltaRuns c = delta_runs_from(gap);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0], (DeltaRun{2, {}}));
  // The position is 5 - 2 = 3, and the full set is the single boundary 0.
  EXPECT_EQ(c[1], (DeltaRun{3, encoded({0})}));
}

}  // namespace
}  // namespace quay_blobs::util
