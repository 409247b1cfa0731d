/*
 * Checks that run visits each index exactly once and that posted jobs all finish, also when a
 * shared step overlaps them, for crews with no thread of their own and with several.
 */
#include "lumbrel-core/manifest/hashing/crew.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace lumbrel_core::manifest {
namespace {

TEST(Crew, RunsEveryIndexOnceAndEveryPostedJob) {
  for (const unsigned size : {1u, 2u, 5u}) {
    Crew crew(size);
    // Counts of 0 and 1 need no helper job; 3 is below the largest crew, 1000 far above it.
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{1000}}) {
      std::vector<std::atomic<int>> seen(count);
      crew.run(count, [&](std::size_t i) { ++seen[i]; });
      for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(seen[i].load(), 1) << size << " " << count << " " << i;
    }
    // Jobs handed out, a step shared out meanwhile, then all waited for.
    std::atomic<int> jobs{0};
    for (int i = 0; i < 50; ++i) crew.post([&] { ++jobs; });
    std::atomic<int> steps{0};
    crew.run(10, [&](std::size_t) { ++steps; });
    crew.wait_below(1);
    EXPECT_EQ(jobs.load(), 50) << size;
    EXPECT_EQ(steps.load(), 10) << size;
  }
}

}  // namespace
}  // namespace lumbrel_core::manifest
