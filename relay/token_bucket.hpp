// A token bucket over bytes: `rate` bytes a second, at most `burst` saved up.
//
// Thread-compatible; time is passed in so tests can step it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace relay {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  TokenBucket(std::uint64_t rate, std::uint64_t burst, Clock::time_point now)
      : rate_(rate), burst_(burst), tokens_(static_cast<double>(burst)), at_(now) {}

  // Takes `bytes` when that many are there; false (taking none) otherwise.
  bool take(std::uint64_t bytes, Clock::time_point now) {
    if (now > at_) {
      const double secs = std::chrono::duration<double>(now - at_).count();
      tokens_ = std::min(static_cast<double>(burst_), tokens_ + secs * static_cast<double>(rate_));
      at_ = now;
    }
    if (tokens_ < static_cast<double>(bytes)) return false;
    tokens_ -= static_cast<double>(bytes);
    return true;
  }

 private:
  std::uint64_t rate_;
  std::uint64_t burst_;
  double tokens_;
  Clock::time_point at_;
};

}  // namespace relay
