// The waits of running coffers and waiting links after failures, recorded
// instead of slept: each ends at once, and the `stop_after`-th ends as
// stopped.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <vector>

#include "app/receiving/holder/holder.hpp"

namespace lumbrel_app::receiving::testing {

struct RecordedWaits {
  std::size_t stop_after = 5;
  std::mutex m;
  std::vector<std::chrono::nanoseconds> waits;

  void install(holder::Receivers& r) {
    r.pause_after_failure = [this](std::chrono::nanoseconds wait, holder::ReceiverStop&) -> asio::awaitable<bool> {
      std::lock_guard lock(m);
      waits.push_back(wait);
      co_return waits.size() < stop_after;
    };
  }
  std::vector<std::chrono::nanoseconds> taken() {
    std::lock_guard lock(m);
    return waits;
  }
  // The waits once `n` were taken (or those taken after 60 s).
  std::vector<std::chrono::nanoseconds> once(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (taken().size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return taken();
  }
};

}  // namespace lumbrel_app::receiving::testing
