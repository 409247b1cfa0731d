/*
 * Checks the printed forms of durations and fetch stats against exact strings.
 */
#include "quay-blobs/protocol/stats.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace quay_blobs::protocol {
namespace {

using namespace std::chrono_literals;

TEST(FetchStats, DurationForms) {
  // The cases include both sides of a unit change, 999ns and 1001ns, and inner zeros that must
  // survive trimming, as in 3600.000000001s.
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
      {30s, "30s"},      {1500ms, "1.5s"},    {1000001us, "1.000001s"}, {250ms, "250ms"},
      {1500us, "1.5ms"}, {1001ns, "1.001µs"}, {999ns, "999ns"},         {0ns, "0ns"},
      {3600s + 1ns, "3600.000000001s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(duration_debug(d), text);
}

TEST(FetchStats, SingleLineForms) {
  // Four different counts would show up swapped fields.
  const Stats s{{1, 2, 3, 4}, 1000001us};
  EXPECT_EQ(stats_debug(s),
            "Stats { counters: RequestCounters { payload_bytes_written: 1, other_bytes_written: 2, "
            "payload_bytes_read: 3, other_bytes_read: 4 }, elapsed: 1.000001s }");
}

}  // namespace
}  // namespace quay_blobs::protocol
