/*
 * Draws a random index below n from a generator owned by the calling thread.
 */
#include "platform/runtime/select.hpp"

namespace platform::runtime::detail {

std::size_t select_start(std::size_t n) {
  thread_local std::minstd_rand rng(std::random_device{}());
  // With n at 0, n - 1 would wrap to the largest size_t.
  return n <= 1 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

}  // namespace platform::runtime::detail
