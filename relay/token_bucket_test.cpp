#include "relay/token_bucket.hpp"

#include <gtest/gtest.h>

namespace relay {
namespace {

using namespace std::chrono_literals;

TEST(TokenBucket, GivesTheBurstThenTheRate) {
  const auto t0 = TokenBucket::Clock::time_point{} + 1h;
  TokenBucket b(1000, 500, t0);
  struct Step {
    std::chrono::milliseconds at;
    std::uint64_t bytes;
    bool taken;
  };
  const std::vector<Step> steps = {
      {0ms, 400, true},     // from the burst
      {0ms, 200, false},    // 100 left
      {0ms, 100, true},     // exactly what is left
      {100ms, 101, false},  // 100 came back in 0.1 s
      {100ms, 100, true},
      {10'000ms, 501, false},  // never more than the burst saved up
      {10'000ms, 500, true},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(b.take(s.bytes, t0 + s.at), s.taken) << s.at.count() << " ms, " << s.bytes << " bytes";
  }
}

}  // namespace
}  // namespace relay
