/*
 * Feeds made-up turns to the share state and checks the flag, the pause and what the histories
 * learn. Where a ratio matters, turns of 100 ms for 10 files first set the usual time at 0.01 s a
 * file, so later windows read directly as ratios: 310 ms is 3.1.
 */
#include "lumbrel-core/disk/share.hpp"

#include <gtest/gtest.h>

#include "platform/log/testing/capture.hpp"

namespace lumbrel_core::disk {
namespace {

using namespace std::chrono_literals;


TEST(SampleHistory, MedianAndRolling) {
  SampleHistory h;
  h.record(1);
  h.record(2);
  EXPECT_EQ(h.median(), std::nullopt);
  h.record(3);
  EXPECT_EQ(h.median(), 2.0);
  h.record(4);
  EXPECT_EQ(h.median(), 3.0);  // the upper middle one
  // With these, 17 samples have been recorded, one more than fit, so the 1 drops out at the front.
  for (int i = 5; i <= 17; ++i) h.record(i);
  ASSERT_EQ(h.samples().size(), 16u);
  EXPECT_EQ(h.samples().front(), 2.0);
  EXPECT_EQ(h.samples().back(), 17.0);
}

TEST(DiskShareState, PauseAfterIsClampedWhileGivingWay) {
  DiskShareState s;
  EXPECT_EQ(s.pause_after(1s), 0ns);
  for (int i = 0; i < 3; ++i) s.observe(0, 10, 100, 100ms, std::nullopt);
  s.observe(0, 10, 100, 310ms, std::nullopt);
  s.observe(0, 10, 100, 310ms, std::nullopt);
  ASSERT_TRUE(s.giving_way());
  // 50 ms gives 450 ms, raised to the floor; 4 s below gives 36 s, cut to the ceiling.
  EXPECT_EQ(s.pause_after(50ms), 1s);
  EXPECT_EQ(s.pause_after(1s), 9s);
  EXPECT_EQ(s.pause_after(3300ms), 29700ms);
  EXPECT_EQ(s.pause_after(4s), 30s);
  EXPECT_EQ(s.pause_after(111111112ns), 1000000008ns);  // 1.000000008 s: above the floor
}

TEST(DiskShareState, GivesWayAfterTwoSlowTurnsAndStopsWhenFastAgain) {
  platform::log::testing::CaptureLog log("lumbrel_core::disk=debug");
  DiskShareState s;
  // Fewer than three samples: only recorded, the flag never moves.
  s.observe(0, 10, 100, 100ms, std::nullopt);
  // This is 100 times the usual, but one earlier sample gives no median to judge it by. As the
  // largest of the four samples it does not move the median used further down.
  s.observe(0, 10, 100, 10s, std::nullopt);
  EXPECT_FALSE(s.giving_way());
  EXPECT_EQ(s.per_file(0).samples().size(), 2u);
  s.observe(0, 10, 100, 100ms, std::nullopt);
  s.observe(0, 10, 100, 100ms, std::nullopt);  // median 0.01 s per file

  EXPECT_EQ(s.observe(0, 10, 100, 310ms, std::nullopt), 0ns);  // ratio 3.1 once
  EXPECT_FALSE(s.giving_way());
  EXPECT_EQ(s.observe(0, 10, 100, 310ms, std::nullopt), 2790ms);  // twice: gives way
  EXPECT_TRUE(s.giving_way());
  EXPECT_TRUE(log.contains("the disk is shared differently giving_way=true window_ms=310 expected_ms=100 files=10 bytes=100"))
      << (log.lines().empty() ? "" : log.lines().back());
  s.observe(0, 10, 100, 260ms, std::nullopt);  // 2.6: keeps giving way
  EXPECT_TRUE(s.giving_way());
  EXPECT_EQ(s.observe(0, 10, 100, 240ms, std::nullopt), 0ns);  // 2.4: stops
  EXPECT_FALSE(s.giving_way());
  // Kinds keep their own histories.
  EXPECT_TRUE(s.per_file(1).samples().empty());
}

TEST(DiskShareState, MeasureSkipsWorkTooSmallOrTooFastToJudge) {
  DiskShareState s;
  // These three leave no sample for different reasons: under 0.0002 s a file, over 1e9 bytes a
  // second, and no files or bytes to divide by.
  s.observe(0, 100, 1000, 10ms, std::nullopt);  // 0.0001 s per file
  s.observe(0, 0, 10'000'000'000, 1s, std::nullopt);  // 10 GB in 1 s
  s.observe(0, 0, 0, 1s, std::nullopt);
  EXPECT_TRUE(s.per_file(0).samples().empty());
  EXPECT_TRUE(s.per_byte(0).samples().empty());
  s.observe(0, 1, 1'048'576, 1s, std::nullopt);  // exactly 1 MiB a file: per byte
  EXPECT_EQ(s.per_byte(0).samples().size(), 1u);
  // 2,097,151 / 2 rounds down to 1,048,575, one byte under the limit, so this work is measured per
  // file.
  s.observe(0, 2, 2'097'151, 1s, std::nullopt);
  EXPECT_EQ(s.per_file(0).samples().size(), 1u);
}

TEST(DiskShareState, LastingSlownessBecomesTheNewUsual) {
  DiskShareState s;
  for (int i = 0; i < 3; ++i) s.observe(0, 10, 100, 100ms, std::nullopt);
  s.observe(0, 10, 100, 1s, std::nullopt);
  s.observe(0, 10, 100, 1s, std::nullopt);
  ASSERT_TRUE(s.giving_way());
  const std::size_t before = s.per_file(0).samples().size();
  // long_count_ rises only on turns that begin while giving way, so the two that set the flag do
  // not count and these 63 stay one short.
  for (int i = 0; i < 63; ++i) s.observe(0, 10, 100, 1s, std::nullopt);
  EXPECT_EQ(s.per_file(0).samples().size(), before);
  s.observe(0, 10, 100, 1s, std::nullopt);  // the 64th slow one in a row is recorded
  EXPECT_EQ(s.per_file(0).samples().size(), before + 1);
}

TEST(DiskShareState, CountersSeeOthersTraffic) {
  DiskShareState s;
  constexpr std::uint64_t mib = 1'048'576;
  const TurnCounters heavy{100, 10 * mib, 5 * mib, 10 * mib};  // others 5 MiB, ours 10 MiB
  s.observe(1, 0, 10 * mib, 1s, heavy);
  EXPECT_FALSE(s.giving_way());
  EXPECT_EQ(s.per_byte(1).samples().size(), 0u);  // heavy traffic records nothing
  EXPECT_EQ(s.observe(1, 0, 10 * mib, 1s, heavy), 9s);
  EXPECT_TRUE(s.giving_way());
  // No foreign bytes, and no median yet to call the turn slow: a single such turn clears the flag
  // and leaves the first sample.
  const TurnCounters quiet{200, 10 * mib, 0, 10 * mib};
  EXPECT_EQ(s.observe(1, 0, 10 * mib, 1s, quiet), 0ns);
  EXPECT_FALSE(s.giving_way());
  EXPECT_EQ(s.per_byte(1).samples().size(), 1u);
}

}  // namespace
}  // namespace lumbrel_core::disk
