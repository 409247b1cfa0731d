/*
 * Checks that a disk's id alone picks its record, whichever copy of the registry or thread asks,
 * and that the fake counter source gives back what was set.
 */
#include "lumbrel-core/disk/registry.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lumbrel-core/disk/testing/fakes.hpp"

namespace lumbrel_core::disk {
namespace {

TEST(DiskRegistry, EqualDisksShareOneRecordAcrossClones) {
  auto steady = std::make_shared<testing::FakeSteadyClock>();
  const DiskRegistry registry = new_disk_registry(steady);
  const DiskRegistry clone = registry;  // NOLINT: a clone shares the map
  const auto a = registry.disk_turns_for(DiskId::Dev{5});
  // The id parsed from text equals Dev{5}, so the same pointer shows both that the copies share a
  // map and that the search goes by value.
  EXPECT_EQ(clone.disk_turns_for(DiskId::from_text("dev:5")), a);
  EXPECT_NE(registry.disk_turns_for(DiskId::Dev{6}), a);
  EXPECT_EQ(a->disk(), DiskId(DiskId::Dev{5}));
  EXPECT_EQ(&a->steady(), steady.get());
  // The system counter source offers no counters in this build.
  EXPECT_EQ(a->counters().counters(DiskId::Dev{5}), std::nullopt);
}

TEST(DiskRegistry, RacingRequestsGetTheSameRecord) {
  const DiskRegistry registry(std::make_shared<testing::FakeSteadyClock>(),
                              std::make_shared<testing::FakeDiskCounters>());
  constexpr int threads = 8;
  std::vector<std::shared_ptr<DiskTurns>> got(threads);
  {
    // The jthreads join when this block ends, so got is complete before it is compared below.
    std::vector<std::jthread> pool;
    for (int i = 0; i < threads; ++i) {
      // Each thread writes only its own slot, made beforehand, so got needs no lock.
      pool.emplace_back([&, i] { got[static_cast<std::size_t>(i)] = registry.disk_turns_for(DiskId::Vol{"C:"}); });
    }
  }
  for (const auto& g : got) EXPECT_EQ(g, got.front());
}

TEST(FakeDiskCounters, AnswersWhatItWasGiven) {
  testing::FakeDiskCounters counters;
  EXPECT_EQ(counters.counters(DiskId::Dev{1}), std::nullopt);
  counters.set(DiskId::Dev{1}, DiskCounts{3, 4096, 8192});
  EXPECT_EQ(counters.counters(DiskId::Dev{1}), (DiskCounts{3, 4096, 8192}));
  counters.set(DiskId::Dev{1}, std::nullopt);
  EXPECT_EQ(counters.counters(DiskId::Dev{1}), std::nullopt);
}

}  // namespace
}  // namespace lumbrel_core::disk
