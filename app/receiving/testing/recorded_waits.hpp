// The waits of running coffers and waiting links after failures, recorded
// instead of slept: each ends at once (or, when `gated`, once `release` was
// called or its coffer stopped), and the `stop_after`-th ends as stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <vector>

#include "app/receiving/holder/holder.hpp"
#include "platform/runtime/time.hpp"

namespace lumbrel_app::receiving::testing {

struct RecordedWaits {
  std::size_t stop_after = 5;
  std::mutex m;
  std::vector<std::chrono::nanoseconds> waits;
  bool gated = false;
  std::atomic<bool> released{false};

  void install(holder::Receivers& r) {
    r.pause_after_failure = [this](std::chrono::nanoseconds wait,
                                   holder::ReceiverStop& stop) -> asio::awaitable<bool> {
      std::size_t taken_now = 0;
      {
        std::lock_guard lock(m);
        waits.push_back(wait);
        taken_now = waits.size();
      }
      while (gated && !released && !stop.is_stopped()) {
        co_await platform::runtime::sleep(std::chrono::milliseconds(10));
      }
      co_return taken_now < stop_after && !stop.is_stopped();
    };
  }
  void release() { released = true; }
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
