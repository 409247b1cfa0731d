// The local-network probe: whether this program's access to the local
// network is declined (0) or allowed (1), asked of the platform at most once
// every 5 seconds per process (callers that race may each ask).
//
// This system has no such permission: the process's probe is a constant 1.
// The probe may block, so it runs on the pool for blocking work.
//
// Thread-safe: the cache lock is held only to read or store the cached
// answer, never while the probe runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/awaitable.hpp>

namespace lumbrel_core::local_network::declined {

using Clock = std::chrono::steady_clock;
inline constexpr std::chrono::seconds probe_cache_for{5};

class SharedProbe {
 public:
  using Probe = std::function<std::uint8_t()>;
  using Now = std::function<Clock::time_point()>;

  explicit SharedProbe(Probe probe, Now now = [] { return Clock::now(); })
      : probe_(std::move(probe)), now_(std::move(now)) {}

  // The probe's byte, cached for 5 seconds.
  asio::awaitable<std::uint8_t> check();

 private:
  Probe probe_;
  Now now_;
  std::mutex mutex_;
  std::optional<Clock::time_point> at_;  // guarded by mutex_
  std::uint8_t answer_ = 1;              // guarded by mutex_
};

// The process's probe, made on first use.
std::shared_ptr<SharedProbe> process_probe();

inline asio::awaitable<std::uint8_t> check_local_network_declined(SharedProbe& probe) { return probe.check(); }

}  // namespace lumbrel_core::local_network::declined
