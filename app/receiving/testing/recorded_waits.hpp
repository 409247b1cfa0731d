// The waits of running coffers and waiting links after failures, recorded
// instead of slept: each ends at once (or, when `gated`, once `release` was
// called or its coffer stopped), and the `stop_after`-th ends as stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/receiving/holder/holder.hpp"
#include "platform/runtime/time.hpp"

namespace lumbrel_app::receiving::testing {

struct RecordedWaits {
  std::size_t stop_after = 5;
  bool gated = false;

  // What the installed wait touches is shared with it: a receiver can still
  // be in (or enter) a wait after the test's body, and so this object, ended.
  struct Shared {
    std::mutex m;
    std::vector<std::chrono::nanoseconds> waits;
    std::atomic<bool> released{false};
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();

  void install(holder::Receivers& r) {
    // The lambda is no coroutine: its captures go into the wait's own frame.
    r.pause_after_failure = [s = shared, stop_after = stop_after, gated = gated](
                                std::chrono::nanoseconds wait, holder::ReceiverStop& stop) {
      return take(s, stop_after, gated, wait, stop);
    };
  }
  static asio::awaitable<bool> take(std::shared_ptr<Shared> s, std::size_t stop_after, bool gated,
                                    std::chrono::nanoseconds wait, holder::ReceiverStop& stop) {
    std::size_t taken_now = 0;
    {
      std::lock_guard lock(s->m);
      s->waits.push_back(wait);
      taken_now = s->waits.size();
    }
    while (gated && !s->released && !stop.is_stopped()) {
      co_await platform::runtime::sleep(std::chrono::milliseconds(10));
    }
    co_return taken_now < stop_after && !stop.is_stopped();
  }
  void release() { shared->released = true; }
  std::vector<std::chrono::nanoseconds> taken() {
    std::lock_guard lock(shared->m);
    return shared->waits;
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
