/*
 * Answers from a cached byte while it is fresh and otherwise runs the probe on the blocking pool,
 * with the lock released during the wait.
 */
#include "lumbrel-core/local_network/declined/declined.hpp"

#include <system_error>

#include "platform/runtime/runtime.hpp"

namespace lumbrel_core::local_network::declined {

asio::awaitable<std::uint8_t> SharedProbe::check() {
  {
    std::lock_guard lock(mutex_);
    if (at_) {
      const auto now = now_();
      // An answer exactly 5 seconds old is asked again; one stamped later than now still counts as
      // fresh.
      if (*at_ > now || now - *at_ < probe_cache_for) co_return answer_;
    }
  }
  std::uint8_t answer = 1;
  try {
    // A copy is moved away, so probe_ stays usable for the next call.
    auto probe = probe_;
    answer = co_await platform::runtime::run_blocking(std::move(probe));
  } catch (const platform::runtime::TaskCancelled&) {
    throw;
  } catch (const std::system_error&) {
    throw;  // the awaiting task was aborted
  } catch (...) {
    // A probe that could not run says nothing against the local network.
    answer = 1;
  }
  std::lock_guard lock(mutex_);
  // The age counts from the end of the probe, not its start.
  at_ = now_();
  answer_ = answer;
  co_return answer;
}

std::shared_ptr<SharedProbe> process_probe() {
  static const auto probe = std::make_shared<SharedProbe>([]() -> std::uint8_t { return 1; });
  return probe;
}

}  // namespace lumbrel_core::local_network::declined
