/*
 * Checks how serving counts its readers and the bytes it sends. The early tests cover the fresh
 * state, the marks that streams and waits leave, and the reader count at chosen instants, passed
 * in as values so that nothing sleeps. The next two give RequestByteCount a blob's start and then
 * send positions, and expect back what each position adds within the wanted chunk ranges. The last
 * one runs the counting task on a real runtime, fed through a channel, and reads the totals after
 * the join.
 */
#include "lumbrel-core/transport/quay/activity/counters.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "platform/runtime/runtime.hpp"

namespace lumbrel_core::transport::quay::activity {
namespace {

using namespace std::chrono_literals;
using platform::bao::ChunkRanges;

TEST(ServingCounters, StartsAllZero) {
  Activity a = new_serving_state();
  EXPECT_EQ(*a.sender->borrow(), ReaderActivity{});
  EXPECT_EQ(a.counters->counters.sent, 0u);
  EXPECT_FALSE(a.counters->counters.direct || a.counters->counters.relay_only);
}

TEST(ServingCounters, MarksOfStreamsAndWaits) {
  LockedCounters c;
  // Streams are counted per connection: after two starts the first end leaves 1 active and no idle
  // mark, and the second removes the entry and sets the mark.
  note_stream_started(c, 1);
  note_stream_started(c, 1);
  note_stream_ended(c, 1);
  EXPECT_EQ(c.counters.active.at(1), 1u);
  EXPECT_FALSE(c.counters.idle_since.contains(1));
  note_stream_ended(c, 1);
  EXPECT_FALSE(c.counters.active.contains(1));
  EXPECT_TRUE(c.counters.idle_since.contains(1));

  // A waiting connection that then streams is counted once.
  note_not_ready(c, 2);
  note_stream_started(c, 2);
  EXPECT_FALSE(c.counters.waiting_since.contains(2));
  EXPECT_TRUE(c.counters.not_ready_at);

  // Ended streams of forgotten connections change nothing.
  set_declined(c, 2, true);
  forget_connection_counters(c, 2);
  // Connection 2 still had its one stream open when it was forgotten, so this end finds no entry.
  // An idle mark made here would bring the connection back.
  note_stream_ended(c, 2);
  EXPECT_FALSE(c.counters.active.contains(2) || c.counters.idle_since.contains(2) || c.counters.declined.contains(2));
}

TEST(ServingCounters, ReaderCountOverTime) {
  const Instant t0 = Clock::now();
  Counters c;
  c.active = {{1, 1}};
  c.idle_since = {{2, t0}};
  // Connection 1 is both active and waiting, so the 4 expected at 0 s holds only if it is counted
  // once.
  c.waiting_since = {{3, t0}, {1, t0}, {4, t0 + 5s}};
  struct Case {
    Clock::duration at;
    std::uint64_t readers;
  };
  // 1 active; 2 idle until 30 s; 3 waiting until 70 s; 4 waiting from 5 s on
  // (counted as waiting also before its mark, which has no age then).
  const std::vector<Case> cases = {
      {0s, 4}, {29'900ms, 4}, {30s, 3}, {69'900ms, 3}, {70s, 2}, {75s, 1},
  };
  // The instants sit on both sides of each limit: a mark aged 29.9 s still counts as idle, one
  // aged exactly 30 s does not, and likewise at 70 s for waiting.
  for (const auto& k : cases) EXPECT_EQ(count_readers(c, t0 + k.at), k.readers) << k.at.count();
}

TEST(ServingCounters, CountsOnlyWantedBytes) {
  auto all = ChunkRanges::all();
  auto from_200 = ChunkRanges::from(200);
  // Boundaries alternate between start and end, in chunks of 1,024 bytes: these want bytes 0 to
  // 2,048 and 4,096 to 6,144. Going from 2,048 to 6,144 therefore adds 2,048, not 4,096.
  auto gaps = *ChunkRanges::from_boundaries(std::vector<std::uint64_t>{0, 2, 4, 6});
  auto past_end = *ChunkRanges::from_boundaries(std::vector<std::uint64_t>{1, 2, 500, 501});
  struct Case {
    const char* name;
    ChunkRanges wanted;
    std::uint64_t size;
    std::vector<std::int64_t> steps;  // -1 = a new blob starts, else sent up to
    std::vector<std::uint64_t> counted;
  };
  const std::vector<Case> cases = {
      {"progress, a lower one, a new start", all, 1'000, {-1, 100, 300, 250, -1, 50}, {100, 200, 0, 50}},
      {"a request from chunk 200", from_200, 300'000, {-1, 200 * 1024 + 16'384, 300'000},
       {16'384, 300'000 - 200 * 1024 - 16'384}},
      {"missing ranges of a half-held blob, progress dropped between", gaps, 10'000, {-1, 2048, 6144}, {2048, 2048}},
      {"a range past the end stands for the last chunk", past_end, 3'000, {-1, 2048, 3'000}, {1024, 952}},
  };
  for (const auto& k : cases) {
    RequestByteCount count(k.wanted);
    std::vector<std::uint64_t> got;
    for (auto s : k.steps) {
      if (s < 0) {
        count.started(k.size);
      } else {
        // Only progress yields a result, so `counted` has one entry for each step that is not -1.
        got.push_back(count.progress(static_cast<std::uint64_t>(s)));
      }
    }
    EXPECT_EQ(got, k.counted) << k.name;
  }
}

// A reader's range may end (or start) anywhere up to 2^64 - 1 chunks: it
// counts as if it ended at the blob's end, and never wraps the counter.
TEST(ServingCounters, CountsHugeRangesAsClampedToTheBlob) {
  // From chunk 2^54 on, a chunk number times 1,024 no longer fits in 64 bits, hence the cases just
  // below, at and above it.
  constexpr std::uint64_t p54 = std::uint64_t{1} << 54, p63 = std::uint64_t{1} << 63, top = ~std::uint64_t{0};
  constexpr std::uint64_t size = 3'000'000, from_512 = size - 512 * 1024;
  // The last chunk has index 2,929 and starts at byte 2,999,296, which leaves 704 bytes. Dividing
  // size - 1 rather than size keeps an exact multiple of 1,024 from giving 0.
  constexpr std::uint64_t last_chunk = size - (size - 1) / 1024 * 1024;
  struct Case {
    std::vector<std::uint64_t> boundaries;
    std::uint64_t size;
    std::uint64_t counted;
  };
  const std::vector<Case> cases = {
      {{512, p54 - 1}, size, from_512},
      {{512, p54}, size, from_512},
      {{512, p54 + 1}, size, from_512},
      {{512, p63}, size, from_512},
      {{512, p63 + 1}, size, from_512},
      {{512, top}, size, from_512},
      {{0, 1, 512, top}, size, 1024 + from_512},
      {{p54, p54 + 1}, size, last_chunk},
      {{p54 + 1, p63}, size, last_chunk},
      {{p63, top}, size, last_chunk},
      {{top - 1, top}, size, last_chunk},
      {{512, p54, p63, top}, size, from_512},
      {{0, top}, top, top},
      {{p54 - 2, top}, top, top - (p54 - 2) * 1024},
  };
  for (const auto& k : cases) {
    RequestByteCount count(*ChunkRanges::from_boundaries(k.boundaries));
    count.started(k.size);
    const std::uint64_t got = count.progress(k.size);
    EXPECT_EQ(got, k.counted) << k.boundaries[0] << ".." << k.boundaries[1] << " of " << k.size;
    // The same position reported again must add nothing, also where the range was clamped.
    EXPECT_EQ(count.progress(k.size), 0u);
  }
}

TEST(ServingCounters, CountingTaskAddsUpAndEndsWithItsUpdates) {
  namespace tu = quay_blobs::provider::events::transfer_update;
  platform::runtime::RuntimeOptions o;
  o.worker_threads = 1;
  platform::runtime::Runtime rt(o);
  Activity a = new_serving_state();
  auto [tx, rx] = platform::runtime::mpsc::channel<quay_blobs::provider::events::TransferUpdate>(8);
  // The four updates fit the channel's 8 places, so they can be queued before the task runs. The
  // two positions add 4,096 and then 904.
  ASSERT_TRUE(tx.try_send(tu::Started{{}, 0, 5'000}));
  ASSERT_TRUE(tx.try_send(tu::Progress{4'096}));
  ASSERT_TRUE(tx.try_send(tu::Progress{5'000}));
  ASSERT_TRUE(tx.try_send(tu::Completed{}));
  // Dropping the sender closes the channel behind the queued updates, so the task sees an end to
  // them.
  tx = {};
  rt.spawn(count_request_bytes(a.counters, a.sender, std::move(rx), ChunkRanges::all())).blocking_join();
  EXPECT_EQ(a.counters->counters.sent, 5'000u);
  EXPECT_TRUE(a.counters->counters.sent_at);
  // Only the test's own reference is left: the ended task has let go of the sender.
  EXPECT_EQ(a.sender.use_count(), 1);
}

}  // namespace
}  // namespace lumbrel_core::transport::quay::activity
